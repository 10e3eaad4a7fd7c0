#include "pairing/recovery_seed.hpp"

#include "common/hex.hpp"

namespace tovir::pairing {

Result<void> store_recovery_seed(Client& client, std::string_view seed, std::uint64_t epoch) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (!is_lower_hex(seed, kRecoverySeedLength)) return fail(ErrorKind::InvalidMessage);
  if (!s.recovery_seed.empty() && !constant_time_equal(as_bytes(s.recovery_seed), as_bytes(seed))) {
    return fail(ErrorKind::InvalidMessage);
  }
  s.recovery_seed.assign(seed);
  s.own_epoch = epoch;
  return checkpoint(client);
}

Result<SecretString> recovery_seed(const Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return fail(ok.error());
  return client.snapshot.recovery_seed;
}

}  // namespace tovir::pairing
