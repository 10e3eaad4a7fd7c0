#pragma once
// Strict reading of the snapshot JSON.

#include <string_view>

#include "common/core_error.hpp"
#include "unlocked/snapshot.hpp"

namespace tovir {

/// Parses a snapshot document. Keys may come in any order and keys this format does not know
/// are skipped at every level (and dropped). The document is refused with `InvalidVault` when:
/// it is not one JSON object followed only by white space; a key occurs twice in any object (an
/// unknown key included, and inside skipped values too); a required key is missing; a value has
/// the wrong JSON type or range (bytes outside 0-255, negative or fractional numbers, a schema
/// above 2^32-1, a byte string given as text, a storage element that is not a pair of byte
/// arrays); nesting is deeper than kMaxSnapshotDepth; or the JSON or its UTF-8 is malformed.
/// Optional keys take their defaults (empty, 0, false). Contents are not validated beyond that:
/// see validate_snapshot. Secret values land only in wiping buffers.
[[nodiscard]] Result<Snapshot> read_snapshot(std::string_view json);

}  // namespace tovir
