#pragma once
// The operating system's random generator, behind the replaceable one of random.hpp.
//
// system_random_bytes is written once (random_pool.cpp): it serves small requests from a
// per-thread pool and larger ones straight from the system. Below it, each operating system's
// folder implements the primitives declared here, and nothing else.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovir::platform::detail {

/// Fills `out` from the system's generator; small requests come from this thread's pool, which
/// wipes every byte it hands out. Aborts when the generator fails.
void system_random_bytes(std::span<std::uint8_t> out) noexcept;

// --- Per operating system ------------------------------------------------------------------------

/// Fills `size` bytes at `out` from the system's cryptographic generator, whatever the size (a
/// request larger than one system call takes is made in parts; interrupted calls are retried).
/// The generator failing ends the process (abort): keys and nonces must never be predictable.
void fill_from_system(std::uint8_t* out, std::size_t size) noexcept;

/// `size` zeroed, writable bytes that crash and core dumps leave out, as far as the system
/// allows; memory of their own (a page of their own where the system hands out pages). No memory
/// ends the process (abort). Freed with free_undumped(memory, size).
std::uint8_t* allocate_undumped(std::size_t size) noexcept;

/// Frees what allocate_undumped(size) returned. The caller has wiped it.
void free_undumped(std::uint8_t* memory, std::size_t size) noexcept;

/// Has `handler` run in the child process after every fork of this process (in the forking
/// thread's copy), so that a child can drop copies of what its parent goes on handing out. Where
/// the system has no fork, does nothing. A handler that cannot be registered ends the process
/// (abort). Call once per handler.
void run_in_forked_children(void (*handler)() noexcept) noexcept;

}  // namespace tovir::platform::detail
