#include "mls/transcript.hpp"

#include "mls/codec.hpp"

namespace tovir::mls {

Expected<Bytes> next_confirmed_transcript_hash(BytesView interim_transcript_hash_before,
                                               const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::Commit) return fail(Error::InvalidValue);
  // interim_before || ConfirmedTranscriptHashInput{wire_format, content, signature}. Written
  // field by field so the commit is not copied into a temporary struct.
  Bytes input(interim_transcript_hash_before.begin(), interim_transcript_hash_before.end());
  tls::Writer w(input);
  tls::write(w, commit.wire_format);
  tls::write(w, commit.content);
  w.opaque(commit.auth.signature);
  if (!w.ok()) return fail(w.error());
  return hash(input);
}

Expected<Bytes> next_interim_transcript_hash(BytesView confirmed_transcript_hash,
                                             BytesView confirmation_tag) {
  Bytes input(confirmed_transcript_hash.begin(), confirmed_transcript_hash.end());
  tls::Writer w(input);
  w.opaque(confirmation_tag);  // InterimTranscriptHashInput: MAC confirmation_tag<V>
  if (!w.ok()) return fail(w.error());
  return hash(input);
}

Bytes make_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash) {
  const SecretBytes tag = mac(confirmation_key, confirmed_transcript_hash);
  return to_bytes(tag);
}

bool verify_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash,
                             BytesView tag) {
  return verify_mac(confirmation_key, confirmed_transcript_hash, tag);
}

}  // namespace tovir::mls
