#pragma once
// The name and version of this MLS layer, and the protocol label that vaults record.

#include <string_view>

namespace tovir::mls {

inline constexpr std::string_view kImplementationName = "tovir-mls";
inline constexpr std::string_view kImplementationVersion = "1.0.0";

/// Names the MLS implementation that wrote a vault: name, a space, version, " / MLS 1.0".
/// A vault is only opened by the implementation whose label it carries, because the MLS storage
/// inside it uses that implementation's own record encodings.
inline constexpr std::string_view kProtocolLabel = "tovir-mls 1.0.0 / MLS 1.0";

}  // namespace tovir::mls
