#!/usr/bin/env bash
# The main job: two workers, alice and bob, each with its own vault, driven the way two front ends
# would drive them. They create identities, pair through a key package and a Welcome with their
# fingerprints confirmed, and exchange messages with delivery receipts. This script plays the
# front ends and the network between them, and prints what happens as a transcript.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release --target core-worker tovir-ctl >/dev/null

ctl="$root/build/release/bin/tovir-ctl"
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
new_token() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

declare -A port token
start_worker() {
  local name=$1
  port[$name]=$(free_port)
  token[$name]=$(new_token)
  TOVIR_CORE_TOKEN=${token[$name]} "$root/build/release/bin/core-worker" "${port[$name]}" \
    "$scratch/$name" &
  pids+=($!)
  for _ in $(seq 200); do
    TOVIR_CORE_TOKEN=${token[$name]} "$ctl" --port "${port[$name]}" ping >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "worker $name did not start" >&2
  exit 1
}
# as NAME ARGS...: one request to NAME's worker.
as() {
  local name=$1
  shift
  TOVIR_CORE_TOKEN=${token[$name]} "$ctl" --port "${port[$name]}" "$@"
}
say() { printf '%s\n' "$*"; }

start_worker alice
start_worker bob
passphrase="correct horse battery staple"
say "== two workers: alice on port ${port[alice]}, bob on port ${port[bob]}"

alice_fp=$(as alice --field fingerprint create alice "$passphrase")
bob_fp=$(as bob --field fingerprint create bob "$passphrase")
say "alice created, fingerprint $alice_fp"
say "bob created,   fingerprint $bob_fp"

say
say "== pairing"
as alice --field frame key_package >"$scratch/alice.kp"
say "alice hands bob her key package ($(($(wc -c <"$scratch/alice.kp") / 2)) bytes)"
seen_fp=$(as bob --field fingerprint inspect "$(cat "$scratch/alice.kp")" alice)
say "bob's worker shows alice's fingerprint: $seen_fp"
if [ "$seen_fp" != "$alice_fp" ]; then
  echo "demo: the fingerprints do not match" >&2
  exit 1
fi
say "  ... it matches what alice reads out to bob over the phone"
as bob --field frame invite "$(cat "$scratch/alice.kp")" alice "$alice_fp" >"$scratch/welcome"
say "bob invites alice; the Welcome goes back to alice ($(($(wc -c <"$scratch/welcome") / 2)) bytes)"
paired=$(as alice --field paired --field peer join "$(cat "$scratch/welcome")" bob "$bob_fp" | tr '\n' ' ')
say "alice joins with bob's confirmed fingerprint: paired/peer = $paired"

# message FROM TO TEXT: FROM sends TEXT; the frame travels to TO; TO's receipt travels back.
message() {
  local from=$1 to=$2 text=$3
  local frame event kind received receipt receipt_id delivered
  frame=$(as "$from" --field frame send "$text")
  say "$from -> $to: \"$text\"   (frame of $((${#frame} / 2)) bytes)"
  event=$(as "$to" --field kind --field text --field receipt receive "$frame")
  kind=$(sed -n 1p <<<"$event")
  received=$(sed -n 2p <<<"$event")
  receipt=$(sed -n 3p <<<"$event")
  say "  $to's worker: $kind \"$received\"; a receipt waits in $to's outbox"
  receipt_id=$(as "$to" --field entries pending | grep -o '"id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)
  as "$to" receipt_handed "$receipt_id" >/dev/null
  delivered=$(as "$from" --field kind receive "$receipt")
  say "  the receipt reaches $from: $delivered"
  # Carrying the same frame again is harmless.
  if [ "$(as "$to" --field kind receive "$frame")" = duplicate ]; then
    say "  (handed over twice: $to reports a duplicate)"
  else
    echo "demo: a repeated frame was not reported as a duplicate" >&2
    exit 1
  fi
}

say
say "== messages"
message alice bob "Hi Bob! Is this channel really end-to-end encrypted?"
message bob alice "It is: MLS, and our fingerprints matched."
message alice bob "Great. See you at 6."

say
say "== what each side keeps"
for name in alice bob; do
  say "$name's history:"
  as "$name" --field history status | grep -o '"own":[a-z]*,"text":"[^"]*"' |
    sed -e 's/"own":true,"text":/  sent     /' -e 's/"own":false,"text":/  received /'
done
say
say "== bob searches his history for \"see you\""
as bob --field messages search "see you"

say
say "== locking, reopening"
as alice lock >/dev/null
as alice --field paired --field peer open "$passphrase" | tr '\n' ' '
echo
as alice shutdown >/dev/null
as bob shutdown >/dev/null
wait
say "both workers stopped"
