#!/usr/bin/env bash
# Before and after, in one run: builds the benchmarks of a base commit beside the work tree and
# runs both sets alternately (base, work, base, work, ...), so both see the same machine, then
# prints every benchmark's median time on each side and their ratio (work / base; below 1 is
# faster).
#
# Usage: bench/compare.sh BASE [options]
#   BASE              a commit (hash, tag, branch, HEAD~3, ...) of this repository
#   --rounds N        alternations (default 3); each round runs every chosen program once per side
#   --bench NAME      a benchmark program without its bench_ prefix (repeatable; default: every
#                     program both builds have)
#   --filter REGEX    passed on as --benchmark_filter
#   --min-time S      passed on as --benchmark_min_time (seconds; default the programs' own)
#   --ratio A:B       also print, on each side, benchmark A's median over benchmark B's (a
#                     measurement against its floor or baseline in the same run; repeatable)
#
# The base is exported with `git archive` into build/compare/<commit>/ and built there with
# Release flags through the compiler cache (scripts/ccache-env.sh), so a second comparison with
# the same base builds nothing. The work tree's benchmarks are built in build/release. The JSON
# of every run stays in build/compare/runs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '6,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
base_ref=$1
shift
rounds=3
benches=()
filter=""
min_time=""
ratios=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --bench) benches+=("$2"); shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --ratio) ratios+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done

base=$(git -C "$root" rev-parse --verify "$base_ref^{commit}")
short=${base:0:12}
base_src="$root/build/compare/$short"
runs="$root/build/compare/runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$runs"

"$root/scripts/setup.sh"

# The base's sources, once.
if [ ! -f "$base_src/CMakeLists.txt" ]; then
  rm -rf "$base_src.tmp"
  mkdir -p "$base_src.tmp"
  git -C "$root" archive "$base" | tar -x -C "$base_src.tmp"
  mv "$base_src.tmp" "$base_src"
fi

ccache_env="$root/scripts/ccache-env.sh"
build() { # source-dir build-dir
  local src=$1 dir=$2
  (
    # The compiler cache hashes paths relative to the tree being built.
    root=$src
    . "$ccache_env"
    if [ ! -f "$dir/build.ninja" ]; then
      cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${ccache_flags[@]}" >/dev/null
    fi
    targets=$(cmake --build "$dir" --target help | sed -n 's/^\(bench_[a-z_]*\):.*/\1/p' | sort -u)
    # shellcheck disable=SC2086
    cmake --build "$dir" --target $targets core-worker >&2
  )
}
echo "== building the base ($short) and the work tree" >&2
build "$base_src" "$base_src/build/release"
build "$root" "$root/build/release"

base_bin="$base_src/build/release/bin"
work_bin="$root/build/release/bin"
if [ ${#benches[@]} -eq 0 ]; then
  for p in "$work_bin"/bench_*; do
    name=$(basename "$p")
    [ -x "$base_bin/$name" ] && benches+=("${name#bench_}")
  done
fi

args=(--benchmark_format=json)
[ -n "$filter" ] && args+=("--benchmark_filter=$filter")
[ -n "$min_time" ] && args+=("--benchmark_min_time=$min_time")

for ((r = 1; r <= rounds; r++)); do
  for b in "${benches[@]}"; do
    for side in base work; do
      bin=$base_bin
      [ "$side" = work ] && bin=$work_bin
      if [ ! -x "$bin/bench_$b" ]; then continue; fi
      echo "== round $r/$rounds: bench_$b ($side)" >&2
      # Worker benchmarks start the worker their own build made (compiled-in path), never the
      # other side's.
      (cd "$runs" && env -u TOVIR_WORKER_COMMAND "$bin/bench_$b" "${args[@]}" \
         --benchmark_out="$runs/$b.$side.$r.json" --benchmark_out_format=json >/dev/null)
    done
  done
done

python3 - "$runs" "$short" "${ratios[@]}" <<'EOF'
import json, pathlib, statistics, sys
runs, base, pairs = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
times = {}  # (program, benchmark) -> side -> [real time in ns]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
for f in sorted(runs.glob("*.json")):
    program, side, _ = f.name.rsplit(".", 3)[:3]
    for b in json.loads(f.read_text()).get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        t = b["real_time"] * scale[b.get("time_unit", "ns")]
        times.setdefault((program, b["name"]), {}).setdefault(side, []).append(t)

def show(ns):
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return f"{ns / div:.3g} {unit}"
    return f"{ns:.3g} ns"

print(f"median real time over the rounds; base {base} -> work tree; ratio = work / base")
width = max((len(n) for _, n in times), default=10)
print(f"{'benchmark':<{width}}  {'base':>10}  {'work':>10}  ratio")
for (program, name), sides in sorted(times.items()):
    b = statistics.median(sides["base"]) if "base" in sides else None
    w = statistics.median(sides["work"]) if "work" in sides else None
    ratio = f"{w / b:.3f}" if b and w else "-"
    print(f"{name:<{width}}  {show(b) if b else '-':>10}  {show(w) if w else '-':>10}  {ratio}")

medians = {}
for (_, name), sides in times.items():
    for side, values in sides.items():
        medians[(name, side)] = statistics.median(values)
names = {name for name, _ in medians}
for pair in pairs:
    # Benchmark names may hold colons themselves ("iterations:5000"): split where both halves
    # name a benchmark of this run, else at the first colon.
    splits = [(pair[:i], pair[i + 1:]) for i, c in enumerate(pair) if c == ":"] or [(pair, "")]
    a, b = next((s for s in splits if s[0] in names and s[1] in names), splits[0])
    cells = []
    for side in ("base", "work"):
        if (a, side) in medians and (b, side) in medians:
            cells.append(f"{side} {medians[(a, side)] / medians[(b, side)]:.3f}")
        else:
            cells.append(f"{side} -")
    print(f"{a} / {b}: " + ", ".join(cells))
EOF
