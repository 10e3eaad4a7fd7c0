/*
 * Tests how a list of pre-shared keys is folded into one secret and how key identifiers travel on
 * the wire. The vector test rebuilds each key list from JSON and compares the derived secret. The
 * other two pin the result for an empty list and the exact bytes of both identifier kinds.
 */
#include "mls/conformance/psk_secret.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mls/codec.hpp"
#include "mls/key_schedule.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

TEST(PskVectors, PskSecret) {
  const std::string file = "mls/psk_secret.json";
  const auto doc = testing::load_vectors(file);
  // An empty document would let the loop below pass without checking anything.
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    std::vector<ResolvedPsk> psks;
    for (const auto& p : e["psks"]) {
      psks.push_back(ResolvedPsk{PreSharedKeyId{ExternalPskId{hex(p["psk_id"])}, hex(p["psk_nonce"])},
                                 to_secret(hex(p["psk"]))});
    }
    const auto secret = derive_psk_secret(psks);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(hex_of(*secret), e["psk_secret"].get<std::string>());
  }
}

TEST(Psk, NoPsksGiveTheZeroSecret) {
  EXPECT_EQ(derive_psk_secret({}).value(), zero_secret());
}

TEST(Psk, PreSharedKeyIdEncodings) {
  const PreSharedKeyId external{ExternalPskId{Bytes{0xaa, 0xbb}}, Bytes{0x01}};
  // Read as type 01, then length 02 with aabb, then nonce length 01 with 01.
  EXPECT_EQ(hex_of(tls::encode(external).value()), "01" "02aabb" "0101");
  const PreSharedKeyId resumption{
      ResumptionPskId{ResumptionPskUsage::Reinit, Bytes{0xcc}, 0x0102030405060708}, Bytes{}};
  // The epoch is a fixed eight bytes, high byte first, without a length prefix; the empty nonce
  // still costs its 00 length byte.
  EXPECT_EQ(hex_of(tls::encode(resumption).value()), "02" "02" "01cc" "0102030405060708" "00");
  for (const PreSharedKeyId& id : {external, resumption}) {
    EXPECT_EQ(tls::decode<PreSharedKeyId>(tls::encode(id).value()).value(), id);
  }
  // Type 0 (reserved) and unknown types are refused.
  EXPECT_EQ(tls::decode<PreSharedKeyId>(from_hex("000100").value()).error(), Error::InvalidValue);
  EXPECT_EQ(tls::decode<PreSharedKeyId>(from_hex("030100").value()).error(), Error::InvalidValue);
}

}  // namespace
}  // namespace tovir::mls
