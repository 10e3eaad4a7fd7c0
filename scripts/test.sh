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

# The Windows libraries (built from Debian's sources on a cold cache), the wine prefix and the
# fuzzing compiler are prepared in the background while the Linux stages build and test: much of
# that work waits on downloads and single-threaded configure scripts. Package installs stay one
# at a time (setup first, then this job alone). It runs at a lower priority, so that the tests'
# timing is not its to decide.
"$root/scripts/setup.sh"
prepare_log=$(mktemp)
trap 'rm -f "$prepare_log"' EXIT
nice -n 10 bash -c '"$1/scripts/windows-deps.sh" >/dev/null && "$1/scripts/wine-run.sh" --prepare &&
  "$1/scripts/fuzz-setup.sh"' prepare "$root" >"$prepare_log" 2>&1 &
prepare_pid=$!
prepared() {
  if ! wait "$prepare_pid"; then
    cat "$prepare_log" >&2
    return 1
  fi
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
stage "windows dependencies, wine and clang (what was left of it)" prepared
stage "windows build" "$root/scripts/build.sh" windows
stage "windows unit tests" \
  ctest --test-dir "$root/build/windows" --output-on-failure -j "$jobs" --timeout 600
stage "windows integration tests" env TOVIR_WORKER_COMMAND="$windows_worker" \
  TOVIR_WINDOWS_WORKER_COMMAND="$windows_worker" \
  ctest --test-dir "$root/build/release" -L integration --output-on-failure -j "$jobs" --timeout 600

# Every fuzz target briefly on its seed corpus (clang build in build/fuzz; see fuzz/README.md).
stage fuzz "$root/scripts/fuzz.sh" all "${TOVIR_FUZZ_SECONDS:-30}"

# The programs and packages are reproducible: the builds above against one made afresh without
# the compiler cache, in another folder (scripts/reproducible.sh).
stage "reproducible builds" "$root/scripts/reproducible.sh" --quick
