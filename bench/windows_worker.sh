#!/usr/bin/env bash
# The Windows worker under wine beside the Linux worker, in one run: ping round trip and
# send/receive (bench_worker_ping, bench_worker_transport), each benchmark once against each
# worker. Needs the release and Windows builds (scripts/build.sh; scripts/build.sh windows).
# Wine is not Windows: the figures show what the wine tests cost, not how Windows performs.
# Usage: bench/windows_worker.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/bin"
windows_worker="$root/scripts/wine-run.sh $root/build/windows/bin/core-worker.exe"
for f in "$bin/bench_worker_ping" "$bin/bench_worker_transport" "$root/build/windows/bin/core-worker.exe"; do
  [ -x "$f" ] || { echo "missing $f: build release and windows first" >&2; exit 1; }
done

run() { # label environment...
  echo "== $1 worker" >&2
  env "${@:2}" "$bin/bench_worker_ping" --benchmark_filter='^BM_Ping_Worker/'
  env "${@:2}" "$bin/bench_worker_transport" \
    --benchmark_filter='^BM_(Send|Receive)_Worker/0'
}
run Linux -u TOVIR_WORKER_COMMAND
run Windows TOVIR_WORKER_COMMAND="$windows_worker"
