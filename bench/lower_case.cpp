// Lower-casing one 4000-byte message text, as search does for every message it looks at: our
// table-driven mapping beside ICU's root-locale mapping (where ICU is available), on text that
// mixes scripts and on plain ASCII.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "conversations/lower_case.hpp"

#ifdef TOVIR_HAVE_ICU
#include <unicode/ucasemap.h>
#endif

namespace {

using namespace tovir;

constexpr std::size_t kTextBytes = 4000;

// Repeats `sample` up to kTextBytes, cut at a character boundary.
std::string text_of(std::string_view sample) {
  std::string text;
  while (text.size() < kTextBytes) text += sample;
  std::size_t end = kTextBytes;
  while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Latin with accents, Greek with final sigmas, Cyrillic, Japanese, an emoji and İ, in upper and
// lower case.
std::string mixed_text() {
  return text_of(
      "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\x9c" "NCHEN, "
      "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3 \xce\xba\xce\xb1\xce\xb9 "
      "\xce\xa3\xce\x9f\xce\xa6\xce\x9f\xce\xa3; "
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\x9c\xd0\x98\xd0\xa0! "
      "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7\xe4\xbc\x9a\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x97 "
      "\xf0\x9f\x98\x80 \xc3\x87" "a VA? \xc4\xb0STANBUL, The Quick Brown Fox. ");
}

std::string ascii_text() {
  return text_of("The Quick Brown Fox Jumps Over The LAZY DOG, 42 times; then it rests. ");
}

void run_ours(benchmark::State& state, const std::string& text) {
  SecretString out;
  for (auto _ : state) {
    conversations::to_lower_case(text, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  wipe(out);
}

void BM_LowerCase_Mixed4000_Ours(benchmark::State& state) { run_ours(state, mixed_text()); }
void BM_LowerCase_Ascii4000_Ours(benchmark::State& state) { run_ours(state, ascii_text()); }
BENCHMARK(BM_LowerCase_Mixed4000_Ours);
BENCHMARK(BM_LowerCase_Ascii4000_Ours);

#ifdef TOVIR_HAVE_ICU

void run_icu(benchmark::State& state, const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) {
    state.SkipWithError("ucasemap_open failed");
    return;
  }
  std::string out(text.size() * 3 / 2 + 16, '\0');
  for (auto _ : state) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  if (U_FAILURE(status)) state.SkipWithError("ucasemap_utf8ToLower failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ucasemap_close(map);
}

void BM_LowerCase_Mixed4000_Icu(benchmark::State& state) { run_icu(state, mixed_text()); }
void BM_LowerCase_Ascii4000_Icu(benchmark::State& state) { run_icu(state, ascii_text()); }
BENCHMARK(BM_LowerCase_Mixed4000_Icu);
BENCHMARK(BM_LowerCase_Ascii4000_Icu);

#endif  // TOVIR_HAVE_ICU

}  // namespace

BENCHMARK_MAIN();
