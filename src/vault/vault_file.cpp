#include "vault/vault_file.hpp"

#include <algorithm>
#include <array>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace tovir::vault {

namespace {

constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Random bytes below this bound map evenly onto the alphabet (4 * 62 = 248).
constexpr unsigned kUnbiasedBound = 256 - 256 % kTempAlphabet.size();

std::string temp_name() {
  std::string name(kTempPrefix);
  std::array<std::uint8_t, 16> pool{};
  std::size_t used = pool.size();
  while (name.size() < kTempPrefix.size() + kTempRandomLength) {
    if (used == pool.size()) {
      platform::random_bytes(pool);
      used = 0;
    }
    const std::uint8_t b = pool[used++];
    if (b < kUnbiasedBound) name.push_back(kTempAlphabet[b % kTempAlphabet.size()]);
  }
  return name;
}

bool is_temporary_name(std::string_view name) noexcept {
  if (name.size() != kTempPrefix.size() + kTempRandomLength || !name.starts_with(kTempPrefix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(),
                     [](char c) { return kTempAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace

void remove_stale_temporary_files(const std::string& directory) noexcept {
  auto names = platform::list_directory(directory);
  if (!names) return;
  bool removed = false;
  for (const std::string& name : *names) {
    if (!is_temporary_name(name)) continue;
    removed = platform::remove_file(platform::join_path(directory, name)).has_value() || removed;
  }
  if (!removed) return;
  if (auto dir = platform::open_directory(directory)) (void)platform::sync_directory(*dir);
}

Result<Bytes> read_vault_file(const std::string& vault_path) {
  auto file = platform::open_read_only(vault_path);
  if (!file) return fail_operation("vault open");
  auto bytes = platform::read_up_to(*file, kMaxFileRead);
  if (!bytes) return fail_operation("vault read");
  return std::move(*bytes);
}

Result<void> replace_vault_file(const std::string& vault_path, BytesView image) {
  auto target = platform::absolute_path(vault_path);
  if (!target) return fail_operation("vault temporary file");
  const std::string directory_path = platform::parent_directory(*target);
  // Opened first so that the rename can be made durable; a directory that cannot be opened
  // cannot take a temporary file either.
  auto directory = platform::open_directory(directory_path);
  if (!directory) return fail_operation("vault temporary file");

  std::string temp_path;
  platform::File temp;
  for (std::size_t attempt = 0; attempt < kMaxTempAttempts && !temp.is_open(); ++attempt) {
    temp_path = platform::join_path(directory_path, temp_name());
    auto created = platform::create_exclusive(temp_path);
    if (created) {
      temp = std::move(*created);
    } else if (created.error() != platform::FsError::Exists) {
      return fail_operation("vault temporary file");
    }
  }
  if (!temp.is_open()) return fail_operation("vault temporary file");  // every name was taken

  auto discard = [&](CoreError step) {
    temp.close();
    (void)platform::remove_file(temp_path);
    return fail(step);
  };
  if (!platform::write_to_file(temp, image) || !platform::sync_file(temp))
    return discard(CoreError::operation("vault write"));
  temp.close();
  if (!platform::rename_replace(temp_path, *target)) {
    return discard(CoreError::operation("vault atomic replacement"));
  }
  if (!platform::sync_directory(*directory)) return fail_operation("vault atomic replacement");
  return {};
}

}  // namespace tovir::vault
