#include "platform/system_random.hpp"

// windows.h first: bcrypt.h relies on its types.
#include "platform/windows/win32.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace tovir::platform::detail {

namespace {

// A function of kernel32 that older systems lack, as `Fn`; null there.
template <class Fn>
Fn kernel32_function(const char* name) noexcept {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

}  // namespace

void fill_from_system(std::uint8_t* out, std::size_t size) noexcept {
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

// Error report dumps leave the block out where the system offers that (Windows 10 and later).
std::uint8_t* allocate_undumped(std::size_t size) noexcept {
  void* memory = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (memory == nullptr) std::abort();
  using Register = HRESULT(WINAPI*)(const void*, DWORD);
  if (const auto call = kernel32_function<Register>("WerRegisterExcludedMemoryBlock")) {
    (void)call(memory, static_cast<DWORD>(size));
  }
  return static_cast<std::uint8_t*>(memory);
}

void free_undumped(std::uint8_t* memory, std::size_t /*size*/) noexcept {
  // Unregistering a block that registration refused fails harmlessly.
  using Unregister = HRESULT(WINAPI*)(const void*);
  if (const auto call = kernel32_function<Unregister>("WerUnregisterExcludedMemoryBlock")) {
    (void)call(memory);
  }
  ::HeapFree(::GetProcessHeap(), 0, memory);
}

// Windows has no fork: a new process starts with memory of its own.
void run_in_forked_children(void (*)() noexcept) noexcept {}

}  // namespace tovir::platform::detail
