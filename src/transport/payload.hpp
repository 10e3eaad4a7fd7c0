#pragma once
// The application payload inside a message frame: a small JSON object tagged by "kind", either a
// chat text or a delivery receipt naming the frame id of the text it acknowledges.
//
//   {"kind":"text","text":"hi"}          {"kind":"receipt","reference":"<frame id>"}

#include <optional>
#include <string>
#include <variant>

#include "common/secure.hpp"

namespace tovir::transport {

struct TextPayload {
  SecretString text;
};
struct ReceiptPayload {
  std::string reference;
};
using Application = std::variant<TextPayload, ReceiptPayload>;

/// Writes the payload: compact, the tag first and the field second, strings with minimal
/// escaping. `out` is replaced; it is a wiping buffer because it holds the message text.
void write_payload(const Application& payload, SecretString& out);

/// Reads a received payload. Accepts exactly one JSON object (white space around it allowed)
/// holding "kind" and the one field of that variant, in either order; refuses everything else
/// (unknown kind, missing or extra or duplicated fields, wrong types, trailing text).
std::optional<Application> read_payload(std::string_view bytes);

}  // namespace tovir::transport
