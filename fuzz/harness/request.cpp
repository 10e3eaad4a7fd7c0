// Request lines: decoding, and re-encoding what was decoded in both forms.

#include "harness/fixture.hpp"
#include "harness/positional.hpp"
#include "harness/targets.hpp"
#include "protocol/protocol.hpp"

namespace tovir::fuzz {

int fuzz_request(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)protocol::decode_command(line);

  auto request = protocol::decode_request(line);
  if (!request) return 0;

  // What was decoded writes out in object form and in positional form, and both decode to
  // exactly the same request.
  const SecretString object = protocol::encode_request(request->auth, request->command);
  auto again = protocol::decode_request(object);
  check(again.has_value(), "a decoded request re-encodes to a line that does not decode");
  check(protocol::encode_request(again->auth, again->command) == object,
        "a request changes through re-encoding");

  const SecretString positional = encode_positional_request(request->auth, request->command);
  auto from_positional = protocol::decode_request(positional);
  check(from_positional.has_value(), "the positional form of a decoded request does not decode");
  check(protocol::encode_request(from_positional->auth, from_positional->command) == object,
        "the positional form decodes to another request");

  // A trailing line feed is white space.
  SecretString with_newline(line);
  with_newline.push_back('\n');
  check(protocol::decode_request(with_newline).has_value(),
        "a request line stops decoding with its line feed");
  return 0;
}

}  // namespace tovir::fuzz
