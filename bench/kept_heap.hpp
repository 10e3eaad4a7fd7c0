#pragma once
// Benchmarks that allocate multi-megabyte buffers on every iteration include this header so that
// freed heap memory is kept for reuse (no mmap for large blocks, no trimming).
//
// A long-running worker reuses its heap for such buffers (and keeps freed memory itself), but a
// benchmark process would otherwise fault fresh pages in each time, which on virtual machines
// costs more than the work measured. Keeping freed memory puts both sides of a comparison on the
// same footing.

#include <malloc.h>

namespace tovir::bench {

inline const bool kHeapKept = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

}  // namespace tovir::bench
