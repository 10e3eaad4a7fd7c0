#pragma once
// Writing the snapshot JSON: compact, keys in the fixed order, byte strings as arrays of
// integers. Runs on every checkpoint, so it sizes its buffer once and writes byte arrays with a
// digit table.

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "unlocked/snapshot.hpp"

namespace tovir {

/// Writes `snapshot` as compact JSON (no white space, no trailing newline) with the members of
/// every record in their fixed order and every key written, optional ones included. `schema` is
/// written as stored (the checkpoint sets it to kSnapshotSchema first). The result is in a
/// wiping buffer. Errors: `Operation` "vault serialization" when a string field is not valid
/// UTF-8, since such a document could never be read back. The length is not checked here
/// (the checkpoint compares it with kMaxSnapshotLength).
[[nodiscard]] Result<SecretString> write_snapshot(const Snapshot& snapshot);

}  // namespace tovir
