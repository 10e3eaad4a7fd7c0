#!/usr/bin/env bash
# Builds and runs every test: once in the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under wine.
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

# --- Windows ---------------------------------------------------------------------------------
# The 64-bit Windows build (mingw-w64; scripts/windows-deps.sh provides its libraries and wine),
# its unit test programs under wine, then the Linux integration tests of the release build
# against the Windows worker, the tests that pair a Windows worker with a Linux one included.
windows_stage() { # label command...
  local start=$SECONDS
  echo "== windows: $1" >&2
  "${@:2}"
  echo "== windows: $1 took $((SECONDS - start)) s" >&2
}
# (TOVIR_WORKER_COMMAND is split at blanks: the clone's path must have none.)
windows_worker="$root/scripts/wine-run.sh $root/build/windows/bin/core-worker.exe"
windows_stage dependencies "$root/scripts/windows-deps.sh" >/dev/null
windows_stage build "$root/scripts/build.sh" windows
windows_stage "unit tests" \
  ctest --test-dir "$root/build/windows" --output-on-failure -j "$jobs" --timeout 600
windows_stage "integration tests" env TOVIR_WORKER_COMMAND="$windows_worker" \
  TOVIR_WINDOWS_WORKER_COMMAND="$windows_worker" \
  ctest --test-dir "$root/build/release" -L integration --output-on-failure -j "$jobs" --timeout 600
