#!/usr/bin/env bash
# Builds and runs every test: once in the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

for kind in release asan; do
  echo "== $kind build" >&2
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests" >&2
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" --timeout 600
done

# Every fuzz target briefly on its seed corpus (clang build in build/fuzz; see fuzz/README.md).
echo "== fuzz" >&2
"$root/scripts/fuzz.sh" all "${TOVIR_FUZZ_SECONDS:-30}"
