#pragma once
// Process-wide memory allocator settings.

namespace tovir::platform {

/// Keeps freed heap memory in the process instead of returning it to the system after each use.
/// Every checkpoint builds buffers of up to a few megabytes (the snapshot text, the sealed file
/// image); reusing the same memory spares faulting fresh pages in every time, which on virtual
/// machines costs more than writing the buffers. Buffers in the wiping containers
/// (SecretBytes, SecretString) are wiped before they return to the allocator, so what they held
/// is not kept; other freed buffers keep their contents until reused, as they would anyway.
void keep_freed_memory() noexcept;

}  // namespace tovir::platform
