#!/usr/bin/env bash
# Builds and runs every test: once in the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under wine, then every fuzz target briefly,
# then a check that the programs and packages rebuild to the same bytes. Each stage prints how
# long it took. Without options this is what CI runs.
#
# Usage: scripts/test.sh [--quick] [--stage NAME]... [--repeat N] [--load] [--clock]
#   --quick       leave out the tests labelled slow (the capacity fills, the long conversation,
#                 the kill campaign, ...) and, unless stages are named, run only the release stage
#   --stage NAME  run only the named stages (repeatable): release, asan, windows, fuzz,
#                 reproducible
#   --repeat N    run every test up to N times, stopping at its first failure (a flake hunt)
#   --load        keep both CPUs busy with two spinning processes while tests run
#   --clock       run each Linux test stage three times, in time namespaces whose monotonic
#                 clock reads a few seconds, a few minutes and three weeks (needs root)
#
# A flake hunt (its bar: no failure at all):
#   scripts/test.sh --stage release --stage asan --repeat 5 --load
#   scripts/test.sh --stage release --stage asan --clock
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

quick=0
repeat=1
load=0
clock=0
stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --stage)
      case "${2:-}" in
        release|asan|windows|fuzz|reproducible) stages+=("$2") ;;
        *) echo "unknown stage '${2:-}' (release, asan, windows, fuzz, reproducible)" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --load) load=1; shift ;;
    --clock) clock=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [ ${#stages[@]} -eq 0 ]; then
  if [ "$quick" = 1 ]; then stages=(release); else stages=(release asan windows fuzz reproducible); fi
fi
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

stage() { # label command...
  local start=$SECONDS
  echo "== $1" >&2
  "${@:2}"
  echo "== $1 took $((SECONDS - start)) s" >&2
}

# ctest's options for every test run.
ctest_args=(--output-on-failure -j "$jobs" --timeout 600)
[ "$quick" = 1 ] && ctest_args+=(-LE slow)
[ "$repeat" -gt 1 ] && ctest_args+=(--repeat "until-fail:$repeat")

# The monotonic clock readings --clock runs the tests at: a machine booted seconds, minutes and
# weeks ago. An offset moves the clock of everything started inside the namespace.
clock_offsets() {
  local up
  up=$(cut -d. -f1 /proc/uptime)
  echo "$((5 - up)) $((300 - up)) $((21 * 86400 - up))"
}
run_tests() { # build-dir [ctest arguments...]
  if [ "$clock" = 1 ]; then
    local offset
    for offset in $(clock_offsets); do
      echo "-- monotonic clock at $(( $(cut -d. -f1 /proc/uptime) + offset )) s" >&2
      unshare --time --monotonic="$offset" ctest --test-dir "$1" "${ctest_args[@]}" "${@:2}"
    done
  else
    ctest --test-dir "$1" "${ctest_args[@]}" "${@:2}"
  fi
}

cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT
if [ "$load" = 1 ]; then
  for _ in 1 2; do
    bash -c 'while :; do :; done' &
    cleanup+=("kill $! 2>/dev/null || true")
  done
fi

# The Windows libraries (built from Debian's sources on a cold cache), the wine prefix and the
# fuzzing compiler are prepared in the background while the Linux stages run: much of that work
# waits on downloads and single-threaded configure scripts. Package installs stay one at a time
# (setup first, then this job alone). It runs at a lower priority, so that the tests' timing is
# not its to decide.
"$root/scripts/setup.sh"
prepare_pid=""
if wants windows || wants fuzz; then
  prepare_log=$(mktemp)
  cleanup+=("rm -f '$prepare_log'")
  prepare() {
    renice -n 10 -p "$BASHPID" >/dev/null
    if wants windows; then
      "$root/scripts/windows-deps.sh" >/dev/null && "$root/scripts/wine-run.sh" --prepare
    fi
    if wants fuzz; then "$root/scripts/fuzz-setup.sh"; fi
  }
  prepare >"$prepare_log" 2>&1 &
  prepare_pid=$!
fi
prepared() {
  if ! wait "$prepare_pid"; then
    cat "$prepare_log" >&2
    return 1
  fi
}

for kind in release asan; do
  wants "$kind" || continue
  stage "$kind build" "$root/scripts/build.sh" "$kind"
  stage "$kind tests" run_tests "$root/build/$kind"
done

# The 64-bit Windows build (mingw-w64; scripts/windows-deps.sh provides its libraries and wine),
# its unit test programs under wine, then the Linux integration tests of the release build
# against the Windows worker, the tests that pair a Windows worker with a Linux one included.
# (TOVIR_WORKER_COMMAND is split at blanks: the clone's path must have none.)
if wants windows; then
  windows_worker="$root/scripts/wine-run.sh $root/build/windows/bin/core-worker.exe"
  wine_held=$(mktemp)
  cleanup+=("rm -f '$wine_held'")
  stage "windows dependencies and wine (what was left of it)" prepared
  stage "windows build" "$root/scripts/build.sh" windows
  # One wine server, booted before the first program and kept until the end of this script.
  exec {wine_hold}> >(exec "$root/scripts/wine-run.sh" --hold >"$wine_held" 2>&1)
  cleanup+=("exec {wine_hold}>&-")
  wine_holder=$!
  until grep -q held "$wine_held"; do
    if ! kill -0 "$wine_holder" 2>/dev/null; then
      cat "$wine_held" >&2
      echo "wine's server did not start" >&2
      exit 1
    fi
    sleep 0.2
  done
  # The integration tests are those of the release build.
  if ! wants release; then stage "release build" "$root/scripts/build.sh" release; fi
  stage "windows unit tests" ctest --test-dir "$root/build/windows" "${ctest_args[@]}"
  stage "windows integration tests" env TOVIR_WORKER_COMMAND="$windows_worker" \
    TOVIR_WINDOWS_WORKER_COMMAND="$windows_worker" \
    ctest --test-dir "$root/build/release" -L integration "${ctest_args[@]}"
fi

# Every fuzz target briefly on its seed corpus (clang build in build/fuzz; see fuzz/README.md).
if wants fuzz; then
  if ! wants windows; then stage "fuzzing compiler (what was left of it)" prepared; fi
  stage fuzz "$root/scripts/fuzz.sh" all "${TOVIR_FUZZ_SECONDS:-30}"
fi

# The programs and packages are reproducible: the builds above against one made afresh without
# the compiler cache, in another folder (scripts/reproducible.sh).
if wants reproducible; then
  stage "reproducible builds" "$root/scripts/reproducible.sh" --quick
fi
