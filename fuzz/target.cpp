// One libFuzzer target: TOVIR_FUZZ_FUNCTION names the function of harness/targets.hpp it runs.

#include <cstddef>
#include <cstdint>

#include "harness/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tovir::fuzz::TOVIR_FUZZ_FUNCTION(data, size);
}
