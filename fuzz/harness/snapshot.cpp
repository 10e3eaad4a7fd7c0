// Snapshot documents as opening meets them after decryption.

#include "harness/fixture.hpp"
#include "harness/targets.hpp"
#include "unlocked/unlock.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"

namespace tovir::fuzz {

int fuzz_snapshot(const std::uint8_t* data, std::size_t size) {
  use_fixed_clock();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = read_snapshot(text);
  const auto openable = check_openable(text);
  if (!snapshot) {
    check(!openable, "a snapshot that does not parse is openable");
    return 0;
  }
  const bool valid = validate_snapshot(*snapshot).has_value();
  if (valid) (void)validate_unpaired_fields(*snapshot);
  check(valid || !openable, "a snapshot that breaks the rules is openable");

  // Whatever was read writes back, and reads again as the same snapshot.
  auto written = write_snapshot(*snapshot);
  check(written.has_value(), "a snapshot that was read cannot be written");
  auto reread = read_snapshot(*written);
  check(reread.has_value(), "a written snapshot does not read back");
  check(*reread == *snapshot, "a snapshot changes through writing and reading");
  check(check_openable(*written).has_value() == openable.has_value(),
        "writing a snapshot back changes whether it opens");
  return 0;
}

}  // namespace tovir::fuzz
