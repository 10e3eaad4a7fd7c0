#!/usr/bin/env bash
# Builds the release binaries: build/release/bin/core-worker and build/release/bin/tovir-ctl.
# Usage: scripts/build.sh [release|asan|windows] [extra cmake --build arguments...]
#   windows: build/windows/bin/core-worker.exe and tovir-ctl.exe (and the unit test programs),
#            cross-built with mingw-w64 against the libraries of scripts/windows-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/ccache-env.sh"

kind=${1:-release}
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The sanitizer build only runs tests: light optimisation and no debug information keep its
  # compile time down (the sanitizers still name the functions in their reports).
  asan) flags=(-DCMAKE_BUILD_TYPE=Sanitize -DTOVIR_SANITIZE=ON -DTOVIR_BENCH=OFF) ;;
  windows)
    deps=$("$root/scripts/windows-deps.sh" | tail -n 1)
    flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
           -DTOVIR_WINDOWS_DEPS="$deps" -DTOVIR_BENCH=OFF)
    ;;
  *) echo "usage: $0 [release|asan|windows]" >&2; exit 2 ;;
esac

dir="$root/build/$kind"
# Configured once; again when the Windows dependency prefix has changed (a new Debian version of
# one of the libraries) or a build made without the compiler cache should now use it.
if [ ! -f "$dir/build.ninja" ] ||
   { [ "$kind" = windows ] && ! grep -qxF "TOVIR_WINDOWS_DEPS:PATH=$deps" "$dir/CMakeCache.txt"; } ||
   { [ ${#ccache_flags[@]} -gt 0 ] && ! grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*=ccache' "$dir/CMakeCache.txt"; }; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" "${ccache_flags[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
