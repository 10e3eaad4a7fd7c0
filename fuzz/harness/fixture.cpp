#include "harness/fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/hex.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "unlocked/unlock.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir::fuzz {

namespace {

class FixedClock final : public platform::ClockSource {
 public:
  std::int64_t monotonic_ms() noexcept override { return 0; }
  std::uint64_t unix_seconds() noexcept override { return kFixtureTime; }
};

}  // namespace

void broken(std::string_view what) noexcept {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void use_fixed_clock() noexcept {
  static FixedClock clock;
  platform::set_clock_source(&clock);
}

std::string fixture_directory() {
  if (const char* dir = std::getenv("TOVIR_FUZZ_FIXTURES"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return TOVIR_FUZZ_FIXTURE_DIR;
}

SecretString fixture_snapshot(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(fixture_directory()) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) broken("a fixture snapshot cannot be read: " + path.string());
  SecretString text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text;
}

SecretBytes fixture_vault_key() { return SecretBytes(vault::kKeyLength, 0x5a); }

ScratchDirectory::ScratchDirectory() {
  std::uint8_t random[8];
  platform::random_bytes(random);
  path_ = (std::filesystem::temp_directory_path() / ("tovir-fuzz-" + to_hex(random))).string();
  std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FixtureVault::FixtureVault(std::string_view snapshot) : snapshot_(snapshot) { reset(); }

FixtureVault::~FixtureVault() = default;

void FixtureVault::reset() {
  client_.reset();  // frees the directory lock
  use_fixed_clock();
  // The vault file as the worker would have written it, opened as the worker opens it (with the
  // key, which spares the key derivation on every reset).
  const SecretBytes key = fixture_vault_key();
  check(vault::replace_vault_file(platform::join_path(dir_.path(), vault::kVaultFileName),
                                  vault::seal_vault(key, vault::Salt{}, as_bytes(snapshot_)))
            .has_value(),
        "the fixture vault file cannot be written");
  auto opened = open_vault_with_key(dir_.path(), key);
  check(opened.has_value(), "a fixture snapshot is not a vault that opens");
  client_ = std::move(*opened);
}

Bytes FixtureVault::file() const {
  auto image = vault::read_vault_file(platform::join_path(dir_.path(), vault::kVaultFileName));
  check(image.has_value(), "the fixture vault file cannot be read");
  return std::move(*image);
}

Observed Observed::of(const FixtureVault& vault, const Client& client) {
  return {client.snapshot(), client.provider().storage().read().entries(), vault.file(),
          client.poisoned()};
}

}  // namespace tovir::fuzz
