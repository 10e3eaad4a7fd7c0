#!/usr/bin/env bash
# Builds the release binaries: build/release/bin/core-worker and build/release/bin/tovir-ctl.
# Usage: scripts/build.sh [release|asan] [extra cmake --build arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

kind=${1:-release}
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The sanitizer build only runs tests: light optimisation and no debug information keep its
  # compile time down (the sanitizers still name the functions in their reports).
  asan) flags=(-DCMAKE_BUILD_TYPE=Sanitize -DTOVIR_SANITIZE=ON -DTOVIR_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac

dir="$root/build/$kind"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
