#!/usr/bin/env bash
# Builds and runs every test: once in the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under wine, then every fuzz target briefly.
# Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

stage() { # label command...
  local start=$SECONDS
  echo "== $1" >&2
  "${@:2}"
  echo "== $1 took $((SECONDS - start)) s" >&2
}

for kind in release asan; do
  stage "$kind build" "$root/scripts/build.sh" "$kind"
  stage "$kind tests" ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" \
    --timeout 600
done

# The 64-bit Windows build (mingw-w64; scripts/windows-deps.sh provides its libraries and wine),
# its unit test programs under wine, then the Linux integration tests of the release build
# against the Windows worker, the tests that pair a Windows worker with a Linux one included.
# (TOVIR_WORKER_COMMAND is split at blanks: the clone's path must have none.)
windows_worker="$root/scripts/wine-run.sh $root/build/windows/bin/core-worker.exe"
stage "windows dependencies" "$root/scripts/windows-deps.sh" >/dev/null
stage "windows build" "$root/scripts/build.sh" windows
stage "windows unit tests" \
  ctest --test-dir "$root/build/windows" --output-on-failure -j "$jobs" --timeout 600
stage "windows integration tests" env TOVIR_WORKER_COMMAND="$windows_worker" \
  TOVIR_WINDOWS_WORKER_COMMAND="$windows_worker" \
  ctest --test-dir "$root/build/release" -L integration --output-on-failure -j "$jobs" --timeout 600

# Every fuzz target briefly on its seed corpus (clang build in build/fuzz; see fuzz/README.md).
stage fuzz "$root/scripts/fuzz.sh" all "${TOVIR_FUZZ_SECONDS:-30}"
