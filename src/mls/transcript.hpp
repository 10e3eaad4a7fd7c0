#pragma once
// Transcript hashes and the confirmation tag.
//
// Every commit extends two running hashes. The confirmed transcript hash covers the previous
// interim hash and the commit up to its signature (ConfirmedTranscriptHashInput: wire format,
// FramedContent, signature); it goes into the new epoch's GroupContext. The confirmation tag is a
// MAC over the confirmed hash under the new epoch's confirmation key, and the interim hash then
// covers the confirmed hash and that tag (InterimTranscriptHashInput). Both start empty in
// epoch 0.
//
// Order for a commit: sign it, compute the confirmed hash, derive the new epoch's secrets, make
// (or check) the confirmation tag, then compute the interim hash.

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"

namespace tovir::mls {

/// A confirmation tag is a MAC: Nh bytes.
inline constexpr std::size_t kConfirmationTagLength = kHashLength;

/// Hash(interim_transcript_hash_before || ConfirmedTranscriptHashInput) of a commit.
/// InvalidValue when `commit` does not hold a commit; TooLarge when it cannot be encoded.
[[nodiscard]] Expected<Bytes> next_confirmed_transcript_hash(BytesView interim_transcript_hash_before,
                                               const AuthenticatedContent& commit);

/// Hash(confirmed_transcript_hash || InterimTranscriptHashInput{confirmation_tag}).
/// TooLarge when the tag cannot be encoded.
[[nodiscard]] Expected<Bytes> next_interim_transcript_hash(BytesView confirmed_transcript_hash,
                                             BytesView confirmation_tag);

/// MAC(confirmation_key, confirmed_transcript_hash): the tag a committer attaches.
Bytes make_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash);

/// True when `tag` is the confirmation tag of `confirmed_transcript_hash` under
/// `confirmation_key`; compares in constant time.
bool verify_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash,
                             BytesView tag);

}  // namespace tovir::mls
