#pragma once
// Internal entry points of the group layer beneath the Group class of mls.hpp: joining with a
// tree supplied from outside the Welcome, reading a group's stored state, and storing the private
// keys of a key package made elsewhere. Used by Group itself and by tests; not part of the
// application-facing API.

#include <cstdint>
#include <optional>

#include "common/secure.hpp"
#include "mls/error.hpp"
#include "mls/group_state.hpp"
#include "mls/messages.hpp"
#include "mls/mls.hpp"
#include "mls/tree_types.hpp"

namespace tovir::mls {

/// Joins the group of `welcome` as Group::join does, except that when the GroupInfo carries no
/// ratchet_tree extension the tree is taken from `external_tree` (nullptr: none, and the Welcome
/// is refused). With `key_package_ref`, only the key package stored under that reference may be
/// used. Writes the group's state to the storage and deletes the private keys of the key package
/// used, in one update; a refused Welcome changes nothing. Errors: InvalidValue when the Welcome
/// names none of our key packages (or not the one required), uses PSKs, is for a group we already
/// hold, or its tree or GroupInfo is refused; AuthenticationFailed when a decryption, a signature
/// or the confirmation tag fails; InvalidState when the storage is broken.
[[nodiscard]] Expected<GroupData> join_group(Provider& provider, const Welcome& welcome,
                               const RatchetTreeNodes* external_tree, std::uint64_t now,
                               std::optional<BytesView> key_package_ref = std::nullopt);

/// The state stored under `group_id`; nullopt when there is none. InvalidState when the records
/// are damaged or only one of them exists.
[[nodiscard]] Expected<std::optional<GroupData>> read_group(const Provider& provider, BytesView group_id);

/// Stores a key package's private keys under its reference, as create_key_package does, for a
/// key package built elsewhere (published test keys, for instance). InvalidState when the storage
/// is broken; InvalidValue when a private key does not belong to the package.
[[nodiscard]] Expected<void> store_key_package_private_keys(Provider& provider, const KeyPackagePrivateKeys& keys);

}  // namespace tovir::mls
