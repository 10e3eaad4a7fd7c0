#!/usr/bin/env bash
# Runs the seeded simulation (tests/sim): one user and up to 32 contacts, each a worker with its
# own vault, over a courier that loses, duplicates, delays and reorders frames, with crashes; the
# replies checked against a model of the documented rules after every step.
#
# Usage: scripts/simulate.sh [SEED] [STEPS] [more tovir-sim options...]
#        scripts/simulate.sh --seeds A:B [--steps N] [more tovir-sim options...]
#   SEED defaults to 1, STEPS to 2000. A broken invariant prints the seed, the step, what broke,
#   the shortest prefix of the run that still breaks it, and the command that replays it: the
#   same seed and step count take the same path every time.
#   TOVIR_SIM_BUILD=asan runs the sanitizer build instead of the release build.
#
# A campaign (at a lower priority, two seeds at a time at most on a shared machine):
#   nice -n 10 scripts/simulate.sh --seeds 100:120 --steps 20000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${TOVIR_SIM_BUILD:-release}
case "$kind" in
  release|asan) ;;
  *) echo "TOVIR_SIM_BUILD must be release or asan" >&2; exit 2 ;;
esac

args=()
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  args+=(--seed "$1")
  shift
  if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
    args+=(--steps "$1")
    shift
  fi
fi
case " ${args[*]:-} $* " in
  *" --steps "*) ;;
  *) args+=(--steps 2000) ;;
esac

"$root/scripts/build.sh" "$kind" --target tovir-sim >/dev/null
exec "$root/build/$kind/bin/tovir-sim" "${args[@]}" "$@"
