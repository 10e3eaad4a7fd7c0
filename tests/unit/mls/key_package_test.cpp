/*
 * Tests how key packages are created, encoded and validated, and the leaf-node rules they rest on.
 * The fixture creates one package for "alice"; most tests copy it, alter the copy and compare the
 * answer of check_key_package with an expected ValidationError. Signatures cover the altered
 * fields, so an alteration is normally followed by signing again, leaf first and package second,
 * or BadSignature would hide the flaw under test. Other tests send packages through the message
 * encoding and back. The LeafNode tests at the end work without a package and call the leaf
 * functions directly, with a group binding or a list of group extensions.
 */
#include "mls/key_package.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/leaf_node.hpp"
#include "mls/messages.hpp"
#include "unit/mls/member_fixture.hpp"

namespace tovir::mls {
namespace {

using testing::kNow;

// A newly created leaf advertises no extensions, so a test that puts this type into a leaf must
// also add it to the capabilities, unless ExtensionNotAdvertised is what it expects.
constexpr ExtensionType kGreaseExtension = 0x3A3A;

// gtest builds a new fixture for each test, so signer and package are fresh every time. Tests
// alter copies and leave created_ as it was.
class KeyPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_key_package(as_bytes("alice"), signer_, kNow);
    ASSERT_TRUE(created.has_value()) << error_name(created.error());
    created_ = std::move(*created);
  }

  // Re-signs the leaf and the package so that only the intended flaw remains.
  void resign(KeyPackage& kp) const {
    // The order matters: the package signature covers the whole leaf, including the leaf's
    // signature. Signing the package first would leave it stale as soon as the leaf is signed. The
    // leaf's signature_key is not updated here, so it must still be signer_'s key.
    ASSERT_TRUE(sign_leaf_node(kp.leaf_node, signer_).has_value());
    ASSERT_TRUE(sign_key_package(kp, signer_).has_value());
  }

  SignatureKeyPair signer_ = SignatureKeyPair::generate();
  CreatedKeyPackage created_;
};

TEST_F(KeyPackageTest, RoundTripValidates) {
  // Starts from the encoded message and not from the struct, so the checks below apply to what a
  // receiver would get.
  const auto parsed = decode_key_package_message(created_.message);
  ASSERT_TRUE(parsed.has_value()) << error_name(parsed.error());
  EXPECT_EQ(*parsed, created_.key_package);
  const auto valid = check_key_package(*parsed, kNow);
  EXPECT_TRUE(valid.has_value()) << validation_error_name(valid.error());

  const auto encoded = tls::encode(*parsed);
  ASSERT_TRUE(encoded.has_value());
  // The reference is computed once from the encoded bytes and once from the struct, and both must
  // match the one returned at creation. value_or turns a failed computation into an empty
  // reference, which then shows up as a mismatch.
  EXPECT_EQ(created_.ref, make_key_package_ref(*encoded).value_or(Bytes{}));
  EXPECT_EQ(created_.ref, key_package_ref(*parsed).value_or(Bytes{}));

  // The returned private keys belong to the published public keys, and the two differ.
  const auto init = HpkeKeyPair::from_private_key(created_.init_private_key);
  // Rebuilds the key pairs from the private keys alone, which proves that each belongs to the
  // public key in its place and that the two were not swapped.
  const auto encryption = HpkeKeyPair::from_private_key(created_.encryption_private_key);
  ASSERT_TRUE(init.has_value() && encryption.has_value());
  EXPECT_EQ(init->public_key, parsed->init_key);
  EXPECT_EQ(encryption->public_key, parsed->leaf_node.encryption_key);
  EXPECT_NE(parsed->init_key, parsed->leaf_node.encryption_key);
}

TEST_F(KeyPackageTest, CarriesOurProfile) {
  const KeyPackage& kp = created_.key_package;
  EXPECT_TRUE(kp.extensions.empty());
  const LeafNode& leaf = kp.leaf_node;
  EXPECT_TRUE(leaf.extensions.empty());
  ASSERT_NE(leaf.credential.basic_identity(), nullptr);
  EXPECT_EQ(*leaf.credential.basic_identity(), to_bytes(as_bytes("alice")));
  EXPECT_TRUE(equal(leaf.signature_key, signer_.public_key()));
  EXPECT_EQ(leaf.capabilities.versions, std::vector{ProtocolVersion::Mls10});
  // The comparison is of vectors, so the order counts too: our own suite has to come first.
  EXPECT_EQ(leaf.capabilities.cipher_suites,
            (std::vector{kCipherSuite, static_cast<CipherSuite>(2), static_cast<CipherSuite>(3)}));
  EXPECT_TRUE(leaf.capabilities.extensions.empty());
  EXPECT_TRUE(leaf.capabilities.proposals.empty());
  EXPECT_EQ(leaf.capabilities.credentials, std::vector{CredentialType::Basic});
  // get_if gives null for any other kind of source, which the ASSERT catches before the lifetime
  // is read.
  const auto* source = std::get_if<KeyPackageSource>(&leaf.source);
  ASSERT_NE(source, nullptr);
  // The validity runs from one hour (3600 s) before creation to 84 days (84 * 86400 = 7257600 s)
  // after it.
  EXPECT_EQ(source->lifetime.not_before, kNow - 3600);
  EXPECT_EQ(source->lifetime.not_after, kNow + 7257600);

  // Two packages never share keys.
  const auto other = create_key_package(as_bytes("alice"), signer_, kNow);
  // Same identity, signer and time as the first package, so any difference between the two comes
  // from the newly generated keys.
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->key_package.init_key, kp.init_key);
  EXPECT_NE(other->key_package.leaf_node.encryption_key, leaf.encryption_key);
  EXPECT_NE(other->ref, created_.ref);
}

TEST_F(KeyPackageTest, LifetimeEdgesAreInclusive) {
  const auto& life = std::get<KeyPackageSource>(created_.key_package.leaf_node.source).lifetime;
  // Both ends belong to the lifetime. With the values above, kNow - 3600 and kNow + 7257600 pass,
  // while kNow - 3601 and kNow + 7257601 are refused.
  EXPECT_TRUE(check_key_package(created_.key_package, life.not_before).has_value());
  EXPECT_TRUE(check_key_package(created_.key_package, life.not_after).has_value());
  EXPECT_EQ(check_key_package(created_.key_package, life.not_before - 1).error(),
            ValidationError::LifetimeNotCurrent);
  EXPECT_EQ(check_key_package(created_.key_package, life.not_after + 1).error(),
            ValidationError::LifetimeNotCurrent);
}

TEST_F(KeyPackageTest, TamperedPackagesAreRefused) {
  // A case alters a valid package in one respect and names the exact reason for refusing it.
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> tamper;
    // True signs leaf and package again after the change, so the check gets past the signatures.
    // False is for cases about the signatures themselves, which signing again would repair.
    bool resign;
    ValidationError expected;
  };
  const SignatureKeyPair stranger = SignatureKeyPair::generate();
  const Case cases[] = {
      {"package signature", [](KeyPackage& kp) { kp.signature[0] ^= 1; }, false,
       ValidationError::BadSignature},
      {"leaf signature",
       [this](KeyPackage& kp) {
         // The package is then signed over the damaged leaf signature, so the outer signature
         // holds and the refusal can only come from the leaf.
         kp.leaf_node.signature[5] ^= 1;
         ASSERT_TRUE(sign_key_package(kp, signer_).has_value());
       },
       false, ValidationError::BadSignature},
      {"field changed after signing", [](KeyPackage& kp) { kp.init_key[0] ^= 1; }, false,
       ValidationError::BadSignature},
      {"signed by another key",
       [&stranger](KeyPackage& kp) {
         // Leaf and package are consistently signed by the stranger, but the leaf still names
         // alice's signature_key, and that is the key both are verified against.
         ASSERT_TRUE(sign_leaf_node(kp.leaf_node, stranger).has_value());
         ASSERT_TRUE(sign_key_package(kp, stranger).has_value());
       },
       false, ValidationError::BadSignature},
      {"version", [](KeyPackage& kp) { kp.version = static_cast<ProtocolVersion>(2); }, true,
       ValidationError::UnsupportedVersion},
      {"cipher suite", [](KeyPackage& kp) { kp.cipher_suite = static_cast<CipherSuite>(2); }, true,
       ValidationError::UnsupportedCipherSuite},
      {"update source", [](KeyPackage& kp) { kp.leaf_node.source = UpdateSource{}; }, true,
       ValidationError::WrongSource},
      {"commit source", [](KeyPackage& kp) { kp.leaf_node.source = CommitSource{Bytes(32, 7)}; },
       true, ValidationError::WrongSource},
      {"not yet valid",
       [](KeyPackage& kp) {
         // Starts one second too late: the lifetime is short and well formed, but does not yet
         // include kNow.
         kp.leaf_node.source = KeyPackageSource{Lifetime{kNow + 1, kNow + 3600}};
       },
       true, ValidationError::LifetimeNotCurrent},
      {"expired",
       [](KeyPackage& kp) {
         kp.leaf_node.source = KeyPackageSource{Lifetime{kNow - 7200, kNow - 1}};
       },
       true, ValidationError::LifetimeNotCurrent},
      {"lifetime too long",
       [](KeyPackage& kp) {
         // Runs from zero to the largest 64-bit value, so kNow lies inside it and the length is
         // the only thing left to refuse.
         kp.leaf_node.source = KeyPackageSource{Lifetime{0, ~std::uint64_t{0}}};
       },
       true, ValidationError::LifetimeTooLong},
      {"init key is the encryption key",
       [](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; }, true,
       ValidationError::InitKeyReused},
      {"short init key", [](KeyPackage& kp) { kp.init_key.pop_back(); }, true,
       ValidationError::Malformed},
      {"capabilities without basic",
       [](KeyPackage& kp) { kp.leaf_node.capabilities.credentials = {CredentialType::X509}; },
       true, ValidationError::CredentialNotAdvertised},
      {"capabilities without our suite",
       [](KeyPackage& kp) {
         // Suite 2 is a suite our own packages advertise too. The point is that the list no longer
         // contains the suite the package itself uses.
         kp.leaf_node.capabilities.cipher_suites = {static_cast<CipherSuite>(2)};
       },
       true, ValidationError::CipherSuiteNotAdvertised},
      {"capabilities without mls10",
       [](KeyPackage& kp) { kp.leaf_node.capabilities.versions.clear(); }, true,
       ValidationError::VersionNotAdvertised},
      {"x509 credential not advertised",
       [](KeyPackage& kp) {
         // The capabilities still list Basic alone, so the credential is of a type that its own
         // leaf does not claim to support.
         kp.leaf_node.credential.value = X509Credential{{Certificate{Bytes{1, 2, 3}}}};
       },
       true, ValidationError::CredentialNotAdvertised},
      {"leaf extension not advertised",
       [](KeyPackage& kp) { kp.leaf_node.extensions.push_back({kGreaseExtension, {}}); }, true,
       ValidationError::ExtensionNotAdvertised},
      {"duplicate leaf extension",
       [](KeyPackage& kp) {
         // Advertised first, or the leaf would be refused for ExtensionNotAdvertised. The two
         // entries below hold different data, which shows that a repeated type is enough to make a
         // duplicate.
         kp.leaf_node.capabilities.extensions.push_back(kGreaseExtension);
         kp.leaf_node.extensions = {{kGreaseExtension, {}}, {kGreaseExtension, {1}}};
       },
       true, ValidationError::DuplicateExtension},
      {"duplicate package extension",
       [](KeyPackage& kp) { kp.extensions = {{0xF000, {}}, {0xF000, {}}}; }, true,
       ValidationError::DuplicateExtension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so changes do not add up.
    KeyPackage kp = created_.key_package;
    c.tamper(kp);
    // Has to follow the change, as the new signatures must cover it.
    if (c.resign) resign(kp);
    const auto result = check_key_package(kp, kNow);
    // Ends the test if a flawed package is accepted, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << validation_error_name(result.error());
  }
}

// Suite 3 differs from ours in the AEAD alone, so its packages are checked in full with our
// primitives, and its leaf against suite 3. Suites with other signatures or keys are refused.
TEST_F(KeyPackageTest, ForeignSuitesAreCheckedWhenTheirPrimitivesAreOurs) {
  const CipherSuite suite3 = static_cast<CipherSuite>(3);
  // Like the table above, with the suite as a separate field that the loop sets before tamper
  // runs. An empty `expected` means that the package must pass.
  struct Case {
    const char* name;
    CipherSuite suite;
    std::function<void(KeyPackage&)> tamper;
    bool resign;
    std::optional<ValidationError> expected;
  };
  const Case cases[] = {
      {"suite 3", suite3, [](KeyPackage&) {}, true, std::nullopt},
      {"suite 3 advertised alone", suite3,
       [&](KeyPackage& kp) { kp.leaf_node.capabilities.cipher_suites = {suite3}; }, true,
       std::nullopt},
      {"suite 3 not advertised", suite3,
       [](KeyPackage& kp) { kp.leaf_node.capabilities.cipher_suites = {kCipherSuite}; }, true,
       ValidationError::CipherSuiteNotAdvertised},
      {"suite 3, package signature", suite3,
       [this](KeyPackage& kp) {
         // The suite was changed just before, which already broke the old signature. Signing first
         // makes it good for suite 3, so the bit flipped afterwards is the only reason for
         // refusal.
         ASSERT_TRUE(sign_key_package(kp, signer_).has_value());
         kp.signature[3] ^= 1;
       },
       false, ValidationError::BadSignature},
      {"suite 3, leaf signature", suite3,
       [this](KeyPackage& kp) {
         // The package signature is made over the damaged leaf and holds; the leaf signature is
         // the one that fails. Together with the case above, this shows that neither check is
         // skipped for suite 3.
         kp.leaf_node.signature[3] ^= 1;
         ASSERT_TRUE(sign_key_package(kp, signer_).has_value());
       },
       false, ValidationError::BadSignature},
      {"suite 2", static_cast<CipherSuite>(2), [](KeyPackage&) {}, true,
       ValidationError::UnsupportedCipherSuite},
      {"suite 4", static_cast<CipherSuite>(4), [](KeyPackage&) {}, true,
       ValidationError::UnsupportedCipherSuite},
      {"GREASE suite", static_cast<CipherSuite>(0x0A0A), [](KeyPackage&) {}, true,
       ValidationError::UnsupportedCipherSuite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPackage kp = created_.key_package;
    // Comes before tamper, because some cases sign the package there and the signature must cover
    // the new suite.
    kp.cipher_suite = c.suite;
    c.tamper(kp);
    if (c.resign) resign(kp);
    const auto result = check_key_package(kp, kNow);
    // The accepted cases need their own branch, since a result that holds a value has no error to
    // compare.
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << validation_error_name(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected) << validation_error_name(result.error());
    }
  }
}

TEST_F(KeyPackageTest, GreaseAndUnknownExtensionsAreAccepted) {
  KeyPackage kp = created_.key_package;
  // A reference into the copy: what is added through it ends up in the package that is signed
  // below.
  Capabilities& caps = kp.leaf_node.capabilities;
  caps.versions.push_back(static_cast<ProtocolVersion>(0x0A0A));
  // Inserted at the front, so the suite in use is no longer the first entry and a check that
  // looked only there would refuse the package.
  caps.cipher_suites.insert(caps.cipher_suites.begin(), static_cast<CipherSuite>(0x1A1A));
  caps.extensions = {0x2A2A, kGreaseExtension};
  caps.proposals = {static_cast<ProposalType>(0x4A4A)};
  // Appended, so Basic stays in the list; without it the leaf's own credential would not be
  // advertised.
  caps.credentials.push_back(static_cast<CredentialType>(0x5A5A));
  // A leaf extension must be advertised; a package extension is ignored when unknown.
  kp.leaf_node.extensions = {{kGreaseExtension, Bytes{9, 9}}};
  // Neither type is in the capabilities, and the two differ, because a repeated type is refused
  // even when it is unknown.
  kp.extensions = {{0xDADA, Bytes{1, 2, 3}}, {0xF00D, {}}};
  // Signed once, after the last change; an edit further down would make the package invalid.
  resign(kp);

  // The unknown values survive the wire and the package still validates.
  const auto message = encode_key_package_message(kp);
  ASSERT_TRUE(message.has_value());
  const auto parsed = decode_key_package_message(*message);
  ASSERT_TRUE(parsed.has_value()) << error_name(parsed.error());
  // Compares the whole package, so an unknown value that was dropped, reordered or normalised in
  // decoding would be noticed. It would also break the signatures checked next.
  EXPECT_EQ(*parsed, kp);
  const auto valid = check_key_package(*parsed, kNow);
  EXPECT_TRUE(valid.has_value()) << validation_error_name(valid.error());
}

TEST_F(KeyPackageTest, MessageEnvelopeIsChecked) {
  // Another wire format in the envelope.
  MlsMessage other;
  // A well-formed message of another kind: the envelope itself decodes, and the refusal is about
  // its content, hence InvalidValue.
  other.message = PrivateMessage{};
  const auto wrong_format = tls::encode(other);
  ASSERT_TRUE(wrong_format.has_value());
  EXPECT_EQ(decode_key_package_message(*wrong_format).error(), Error::InvalidValue);

  // An envelope whose version differs from the package's.
  MlsMessage mismatched;
  // Only the envelope gets version 2. The package inside keeps its own version and its valid
  // signature, so the disagreement between the two is all there is to refuse.
  mismatched.version = static_cast<ProtocolVersion>(2);
  mismatched.message = created_.key_package;
  const auto bytes = tls::encode(mismatched);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(decode_key_package_message(*bytes).error(), Error::InvalidValue);

  // Truncation and trailing bytes are decoding errors.
  Bytes truncated = created_.message;
  truncated.pop_back();
  // Any error will do for a message cut short, while the extra byte below must be reported as
  // TrailingData.
  EXPECT_FALSE(decode_key_package_message(truncated).has_value());
  Bytes trailing = created_.message;
  trailing.push_back(0);
  EXPECT_EQ(decode_key_package_message(trailing).error(), Error::TrailingData);
}

// --- Leaf node signatures and group requirements -------------------------------------------------

TEST(LeafNode, GroupBoundSignatureCoversGroupAndIndex) {
  auto member = testing::make_member("bob");
  LeafNode leaf = member.leaf;
  // Changes the copy only; member.leaf remains a key-package leaf for the comparison further down.
  // For an update leaf the signed content also includes the group id and the leaf index.
  leaf.source = UpdateSource{};
  const Bytes group = {1, 2, 3};
  const Bytes other_group = {1, 2, 4};
  // Bound to group {1, 2, 3} and leaf 3. The two refusals below each change one half of that
  // binding, so both halves are shown to be covered.
  ASSERT_TRUE(sign_leaf_node(leaf, member.signer, {group, LeafIndex{3}}).has_value());
  EXPECT_TRUE(verify_leaf_node_signature(leaf, {group, LeafIndex{3}}));
  EXPECT_FALSE(verify_leaf_node_signature(leaf, {other_group, LeafIndex{3}}));
  EXPECT_FALSE(verify_leaf_node_signature(leaf, {group, LeafIndex{2}}));

  // A key-package leaf is not bound to any group.
  EXPECT_TRUE(verify_leaf_node_signature(member.leaf, {group, LeafIndex{3}}));
  // The group and index passed in make no difference to a key-package leaf, so an empty binding
  // verifies as well.
  EXPECT_TRUE(verify_leaf_node_signature(member.leaf, {}));

  LeafNodeCheck check;
  // The leaf has an UpdateSource, and naming it as the expected source leaves the binding as the
  // only thing that can be wrong. The same check passes once the binding is corrected.
  check.expected_source = LeafNodeSource::Update;
  check.binding = {other_group, LeafIndex{3}};
  EXPECT_EQ(validate_leaf_node(leaf, check).error(), ValidationError::BadSignature);
  check.binding = {group, LeafIndex{3}};
  EXPECT_TRUE(validate_leaf_node(leaf, check).has_value());
}

TEST(LeafNode, RequiredCapabilitiesOfTheGroup) {
  auto member = testing::make_member("carol");
  constexpr ExtensionType kCustom = 0xF0F0;
  RequiredCapabilities required;
  required.extension_types = {kExtensionApplicationId, kCustom};  // the default type needs no listing
  required.proposal_types = {ProposalType::Add};
  required.credential_types = {CredentialType::Basic};
  // Kept in a named variable because the check stores only a pointer to it. The same goes for the
  // other two lists below, which must outlive their calls.
  const std::vector<Extension> group = {
      {kExtensionRequiredCapabilities, tls::encode(required).value()}};

  LeafNodeCheck check;
  check.group_extensions = &group;
  // Of the three requirements only kCustom is not met: adding it to the capabilities below is
  // enough for the leaf to pass.
  EXPECT_EQ(validate_leaf_node(member.leaf, check).error(),
            ValidationError::RequiredCapabilityMissing);

  member.leaf.capabilities.extensions.push_back(kCustom);
  // The capabilities are part of what the leaf's signature covers, so the added type makes a new
  // signature necessary.
  ASSERT_TRUE(sign_leaf_node(member.leaf, member.signer).has_value());
  EXPECT_TRUE(validate_leaf_node(member.leaf, check).has_value());

  // A non-default group extension in use must be supported as well.
  const std::vector<Extension> with_custom = {{0xF1F1, {}}};
  // No required_capabilities extension is in this list. The leaf supports 0xF0F0 by now but not
  // 0xF1F1, and the mere use of that type in the group is enough to refuse it.
  check.group_extensions = &with_custom;
  EXPECT_EQ(validate_leaf_node(member.leaf, check).error(),
            ValidationError::RequiredCapabilityMissing);

  // The single byte reads as a length of five with nothing after it, so decoding fails. The leaf
  // is then refused as Malformed and not treated as if the group required nothing.
  const std::vector<Extension> garbled = {{kExtensionRequiredCapabilities, Bytes{0x05}}};
  check.group_extensions = &garbled;
  EXPECT_EQ(validate_leaf_node(member.leaf, check).error(), ValidationError::Malformed);
}

}  // namespace
}  // namespace tovir::mls
