#pragma once
// The snapshot's JSON form, read and written from the records' field lists (snapshot.hpp).

#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "unlocked/snapshot.hpp"

namespace tovir {

/// Parses a snapshot document. Keys may come in any order and keys the field lists do not name
/// are skipped at every level (and dropped). The document is refused with `InvalidVault` when: it
/// is not one JSON object followed only by white space; a key occurs twice in any object (an
/// unknown key included, and inside skipped values too); a required key is missing; a value has
/// the wrong JSON kind or range for its member (bytes outside 0-255, negative or fractional
/// numbers, a schema above 2^32-1, a byte string given as text, a storage element that is not a
/// pair of byte arrays); nesting is deeper than kMaxSnapshotDepth; or the JSON or its UTF-8 is
/// malformed. Optional keys take their defaults. Contents are not validated beyond that: see
/// validate_snapshot. Secret values land only in wiping buffers.
[[nodiscard]] Result<Snapshot> read_snapshot(std::string_view json);

/// Writes `snapshot` as compact JSON (no white space, no trailing newline) with every key of the
/// field lists, in their order, optional ones included; `schema` as stored. The result is in a
/// wiping buffer, sized once up front. Errors: `Operation` "vault serialization" when a string
/// is not valid UTF-8, since such a document could never be read back. The length is not checked
/// here (the checkpoint compares it with kMaxSnapshotLength).
[[nodiscard]] Result<SecretString> write_snapshot(const Snapshot& snapshot);

}  // namespace tovir
