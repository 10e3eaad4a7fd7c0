#pragma once
// The GroupContext: the summary of a group's state that every epoch's secrets are bound to.

#include <cstdint>
#include <vector>

#include "common/secure.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

struct GroupContext {
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;

  static void fields(auto& self, auto& v) {
    v(self.version, self.cipher_suite, self.group_id, self.epoch, self.tree_hash,
      self.confirmed_transcript_hash, self.extensions);
  }
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

}  // namespace tovir::mls
