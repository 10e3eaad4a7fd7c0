// Application payloads: reading, and writing back what was read.

#include <variant>

#include "harness/fixture.hpp"
#include "harness/targets.hpp"
#include "transport/payload.hpp"

namespace tovir::fuzz {

int fuzz_payload(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = transport::read_payload(text);
  if (!payload) return 0;
  SecretString written;
  transport::write_payload(*payload, written);
  auto reread = transport::read_payload(written);
  check(reread.has_value(), "a payload that was read does not read back once written");
  check(reread->index() == payload->index(), "a payload changes its kind through writing");
  if (const auto* t = std::get_if<transport::TextPayload>(&*payload)) {
    check(std::get<transport::TextPayload>(*reread).text == t->text,
          "a text changes through writing");
  } else {
    check(std::get<transport::ReceiptPayload>(*reread).reference ==
              std::get<transport::ReceiptPayload>(*payload).reference,
          "a receipt reference changes through writing");
  }
  SecretString rewritten;
  transport::write_payload(*reread, rewritten);
  check(rewritten == written, "writing a payload is not stable");
  return 0;
}

}  // namespace tovir::fuzz
