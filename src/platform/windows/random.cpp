#include "platform/system_random.hpp"

// windows.h first: bcrypt.h relies on its types.
#include "platform/windows/win32.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/secure.hpp"

namespace tovir::platform {

namespace {

void fill_from_os(std::uint8_t* out, std::size_t size) noexcept {
  // BCryptGenRandom takes a ULONG length; larger requests are filled in parts.
  constexpr std::size_t kLargestCall = 1UL << 30;
  while (size > 0) {
    const std::size_t part = std::min(size, kLargestCall);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(part),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) std::abort();  // no usable randomness: never continue with weak keys
    out += part;
    size -= part;
  }
}

// Small requests (nonces, reuse guards, salts, key seeds) are frequent: every message asks for a
// few random bytes. They are served from a per-thread pool refilled from the system generator,
// so each one costs a copy instead of a call into the system. Bytes are wiped from the pool as
// they are handed out. (Windows has no fork, so no copy of a pool can be handed out twice.)
// What the pool holds becomes keys and nonces, so error report dumps leave it out where the
// system offers that (Windows 10 and later).
constexpr std::size_t kPoolSize = 512;
constexpr std::size_t kLargestPooledRequest = 64;

// A function of kernel32 that older systems lack, as `Fn`; null there.
template <class Fn>
Fn kernel32_function(const char* name) noexcept {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

struct Pool {
  std::array<std::uint8_t, kPoolSize> bytes{};
  std::size_t used = kPoolSize;  // empty until first use
  bool registered = false;       // the first refill has tried to exclude it from dumps
  bool excluded = false;         // and succeeded
  ~Pool() {
    secure_wipe(bytes.data(), bytes.size());
    using Unregister = HRESULT(WINAPI*)(const void*);
    if (!excluded) return;
    if (const auto call = kernel32_function<Unregister>("WerUnregisterExcludedMemoryBlock")) {
      call(bytes.data());
    }
  }
  void exclude_from_dumps() noexcept {
    if (registered) return;
    registered = true;
    using Register = HRESULT(WINAPI*)(const void*, DWORD);
    if (const auto call = kernel32_function<Register>("WerRegisterExcludedMemoryBlock")) {
      excluded = SUCCEEDED(call(bytes.data(), static_cast<DWORD>(bytes.size())));
    }
  }
};

thread_local Pool pool;

}  // namespace

namespace detail {

void system_random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  if (out.size() > kLargestPooledRequest) {
    fill_from_os(out.data(), out.size());
    return;
  }
  if (kPoolSize - pool.used < out.size()) {
    pool.exclude_from_dumps();
    fill_from_os(pool.bytes.data(), kPoolSize);
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  secure_wipe(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace detail

}  // namespace tovir::platform
