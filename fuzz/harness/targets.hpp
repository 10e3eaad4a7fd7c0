#pragma once
// One function per decoder under fuzzing. Each libFuzzer target (fuzz/target.cpp) is a thin
// LLVMFuzzerTestOneInput around one of them, and the replay unit test (tests/unit/fuzz) feeds
// the same functions every file under tests/data/fuzz/<name>/. A broken property aborts (see
// fixture.hpp); every function returns 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovir::fuzz {

/// The strict JSON reader: a generic walk with every typed read, checked against skip_value.
int fuzz_json_reader(const std::uint8_t* data, std::size_t size);
/// Request lines (object and positional form, every command) and their re-encoding.
int fuzz_request(const std::uint8_t* data, std::size_t size);
/// Snapshot documents: reading, the snapshot rules, writing back, and check_openable.
int fuzz_snapshot(const std::uint8_t* data, std::size_t size);
/// Sealed vault file images, decrypted with the fixture vault key; a plaintext goes on to
/// check_openable.
int fuzz_vault(const std::uint8_t* data, std::size_t size);
/// Application payloads and their re-encoding.
int fuzz_payload(const std::uint8_t* data, std::size_t size);
/// MLSMessage decoding and re-encoding, key package validation, and inspecting a key package
/// from "bob" with alice's fresh vault.
int fuzz_mls_message(const std::uint8_t* data, std::size_t size);
/// Welcome messages joined by alice's fresh vault as from bob: a refused one changes nothing.
int fuzz_welcome(const std::uint8_t* data, std::size_t size);
/// Frame sequences (see frame_sequence.hpp) received by alice's paired vault: a refused frame
/// changes nothing, an accepted one is a duplicate the second time.
int fuzz_receive(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

/// Every target by name (the names of the libFuzzer executables without "fuzz_", and of the
/// folders of tests/data/fuzz).
std::span<const Target> targets() noexcept;

}  // namespace tovir::fuzz
