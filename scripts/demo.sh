#!/usr/bin/env bash
# The main job: builds the worker and walks through a short session with it, the way a front end
# would drive it, printing each request and reply.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release --target core-worker tovir-ctl >/dev/null

bin="$root/build/release/bin"
scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TOVIR_CORE_TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export TOVIR_CORE_TOKEN
"$bin/core-worker" "$port" "$scratch/vault" &
pid=$!
for _ in $(seq 100); do "$bin/tovir-ctl" --port "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

step() {
  printf '\n$ tovir-ctl %s\n' "$*"
  "$bin/tovir-ctl" --port "$port" "$@" || true
}

echo "worker listening on 127.0.0.1:$port, vault directory $scratch/vault"
step ping
step status
step --raw '{"op":"conversation","peer":"bob","command":{"op":"search","query":"x"}}'
step shutdown
wait "$pid"
echo "worker exited with status $?"
