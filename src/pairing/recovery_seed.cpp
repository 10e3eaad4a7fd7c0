#include "pairing/recovery_seed.hpp"

#include "common/hex.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::pairing {

Result<void> store_recovery_seed(Client& client, std::string_view seed, std::uint64_t epoch) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Snapshot& s = client.snapshot();
  if (!is_lower_hex(seed, kRecoverySeedLength)) return fail(ErrorKind::InvalidMessage);
  if (!s.recovery_seed.empty() && !constant_time_equal(as_bytes(s.recovery_seed), as_bytes(seed))) {
    return fail(ErrorKind::InvalidMessage);
  }
  tx->set_recovery_seed(seed, epoch);
  return tx->commit();
}

SecretString recovery_seed(const ReadOnly& vault) {
  return vault.snapshot().recovery_seed;
}

}  // namespace tovir::pairing
