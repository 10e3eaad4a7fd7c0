#pragma once
// Benchmarks that allocate multi-megabyte buffers on every iteration include this header so that
// the benchmark process keeps freed heap memory for reuse with the worker's own policy.
//
// The worker keeps freed memory (platform::keep_freed_memory), but a benchmark process would
// otherwise fault fresh pages in on every iteration, which on virtual machines costs more than
// the work measured. The same policy puts both sides of a comparison on the same footing.

#include "platform/memory.hpp"

namespace tovir::bench {

inline const bool kHeapKept = [] {
  platform::keep_freed_memory();
  return true;
}();

}  // namespace tovir::bench
