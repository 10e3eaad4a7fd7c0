#pragma once
// The key package a conversation offers, and checking a contact's key package.

#include <string>
#include <string_view>

#include "unlocked/client.hpp"
#include "unlocked/read_only.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::pairing {

/// The key package the current conversation offers (exactly as stored; empty when none).
/// Errors: AlreadyPaired while the current conversation is paired.
[[nodiscard]] Result<Bytes> key_package(const ReadOnly& vault);

/// Checks that `bytes` is one complete key package message of `peer`, valid as RFC 9420 requires.
/// Errors in order: InvalidHandle (peer not a valid handle, equal to `own_handle`, or bytes
/// over 16384), RejectedEnvelope (not one complete MLSMessage, not a key package, invalid, or a
/// field larger than mls/peer_bounds.hpp allows), IdentityMismatch (wrong cipher suite, not a
/// basic credential, identity not exactly `peer`).
[[nodiscard]] Result<mls::ValidatedKeyPackage> validated_package(std::string_view own_handle,
                                                                BytesView bytes,
                                                                std::string_view peer);

/// The fingerprint of a contact's key package, for the user to compare before inviting.
/// Errors: those of validated_package.
[[nodiscard]] Result<std::string> inspect_key_package(const ReadOnly& vault, BytesView bytes,
                                                      std::string_view peer);

/// True when `message`, a key package this side offers, is past the end of its lifetime at `now`
/// (or is no key package at all): its private keys are gone and a peer refuses it, so it must be
/// replaced before the conversation can be paired.
bool offered_package_expired(BytesView message, std::uint64_t now);

/// A fresh key package of the own identity (for a new contact or a re-add), its private keys
/// stored in the provider. On failure the transaction fails with `on_failure`.
[[nodiscard]] Result<Bytes> new_key_package(Transaction& tx, CoreError on_failure);

}  // namespace tovir::pairing
