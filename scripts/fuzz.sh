#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz, makes their seed corpora from the worker's own messages, and runs one target or all
# of them for SECONDS each (default 30). Fails on any finding: a crash, leak, time-out, memory
# blow-up, sanitizer report or broken property. Findings land in build/fuzz/findings/<target>/;
# the inputs each target found new coverage with accumulate in build/fuzz/corpus/<target>/.
# A run also stops after RUNS executions, when given. Targets run side by side, one per CPU
# (TOVIR_FUZZ_JOBS sets how many at once).
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-30}
runs=${3:-}
all_targets=(json_reader request snapshot vault payload mls_message welcome receive)
if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
elif [[ " ${all_targets[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "usage: $0 [all|${all_targets[*]// /|}] [SECONDS] [RUNS]" >&2
  exit 2
fi

"$root/scripts/fuzz-setup.sh"
. "$root/scripts/ccache-env.sh"
dir="$root/build/fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  nice -n 19 cmake -S "$root" -B "$dir" -G Ninja -C "$root/fuzz/cache.cmake" "${ccache_flags[@]}" >/dev/null
fi
nice -n 19 cmake --build "$dir" --target fuzz_corpus "${targets[@]/#/fuzz_}"

# The seeds are remade whenever the generator or the fixtures changed.
seeds="$dir/seeds"
fixtures="$root/tests/data/fuzz/fixture"
if [ ! -f "$seeds/stamp" ] || [ "$dir/bin/fuzz_corpus" -nt "$seeds/stamp" ] ||
   [ -n "$(find "$fixtures" -newer "$seeds/stamp" -print -quit)" ]; then
  rm -rf "$seeds.new"
  nice -n 19 "$dir/bin/fuzz_corpus" corpus "$seeds.new"
  touch "$seeds.new/stamp"
  rm -rf "$seeds"
  mv "$seeds.new" "$seeds"
fi

# The vault targets keep a vault in a scratch directory: memory-backed where there is one.
scratch_base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/tovir-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Readable stack traces in reports, when a symbolizer is installed.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}; break; fi
done

declare -A dict=([json_reader]=json [request]=request [snapshot]=snapshot [vault]=snapshot
                 [payload]=payload)
# One target per CPU at a time: each still fuzzes for SECONDS on a CPU of its own.
jobs=${TOVIR_FUZZ_JOBS:-$(nproc)}
fuzz_one() { # target; writes its verdict to findings/<target>.status
  local t=$1
  local corpus="$dir/corpus/$t" findings="$dir/findings/$t" kept="$root/tests/data/fuzz/$t"
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus" "$seeds/$t")
  [ -d "$kept" ] && inputs+=("$kept")
  local options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
                 -artifact_prefix="$findings/")
  [ -n "$runs" ] && options+=(-runs="$runs")
  [ -n "${dict[$t]:-}" ] && options+=(-dict="$root/fuzz/dict/${dict[$t]}.dict")
  local log="$dir/findings/$t.log" status
  rm -f "$dir/findings/$t.status"
  # Each target has its own scratch directory for the vaults it writes.
  mkdir -p "$scratch/$t"
  if TMPDIR="$scratch/$t" nice -n 19 "$dir/bin/fuzz_$t" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
  fi
  echo "$status" >"$dir/findings/$t.status"
}

echo "== fuzz ${targets[*]} for ${seconds}s each, $jobs at a time" >&2
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

failed=()
for t in "${targets[@]}"; do
  log="$dir/findings/$t.log"
  status=$(cat "$dir/findings/$t.status" 2>/dev/null || echo FAILED)
  if [ "$status" != ok ]; then
    failed+=("$t")
    grep -E 'ERROR|SUMMARY|property broken|Test unit written' "$log" >&2 || tail -20 "$log" >&2
  fi
  # The last status line and the executions: "#N DONE cov: C ft: F corp: U/S exec/s: E".
  summary=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 || true)
  units=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "   $t: $status, ${units:-?} executions; ${summary:-no status line}" >&2
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $dir/findings/, logs beside them)" >&2
  exit 1
fi
