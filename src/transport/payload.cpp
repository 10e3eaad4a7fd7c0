#include "transport/payload.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace tovir::transport {

namespace {
// The writer starts from a small buffer; most payloads are short texts or 97-byte receipts.
constexpr std::size_t kInitialPayloadCapacity = 128;
}  // namespace

void write_payload(const Application& payload, SecretString& out) {
  wipe(out);
  out.reserve(kInitialPayloadCapacity);
  if (const auto* text = std::get_if<TextPayload>(&payload)) {
    out.append("{\"kind\":\"text\",\"text\":");
    json::append_string_literal(out, text->text);
  } else {
    out.append("{\"kind\":\"receipt\",\"reference\":");
    json::append_string_literal(out, std::get<ReceiptPayload>(payload).reference);
  }
  out.push_back('}');
}

std::optional<Application> read_payload(std::string_view bytes) {
  json::Reader r(bytes);
  std::string kind;
  SecretString text;
  std::string reference;
  bool have_kind = false;
  bool have_text = false;
  bool have_reference = false;
  if (!r.begin_object()) return std::nullopt;
  std::string_view key;
  while (r.next_key(key)) {
    bool* seen = nullptr;
    bool ok = false;
    if (key == "kind") {
      seen = &have_kind;
      ok = !*seen && r.read_string(kind);
    } else if (key == "text") {
      seen = &have_text;
      ok = !*seen && r.read_string(text);
    } else if (key == "reference") {
      seen = &have_reference;
      ok = !*seen && r.read_string(reference);
    }
    if (!ok) {
      wipe(text);
      return std::nullopt;
    }
    *seen = true;
  }
  if (r.failed() || !r.finish() || !have_kind) {
    wipe(text);
    return std::nullopt;
  }
  if (kind == "text" && have_text && !have_reference) return TextPayload{std::move(text)};
  wipe(text);
  if (kind == "receipt" && have_reference && !have_text) {
    return ReceiptPayload{std::move(reference)};
  }
  return std::nullopt;
}

}  // namespace tovir::transport
