#!/usr/bin/env bash
# Checks that the programs are reproducible: builds one commit twice, in two different folders
# at different times, and compares the bytes of core-worker and tovir-ctl (Linux x86-64),
# core-worker.exe and tovir-ctl.exe (64-bit Windows) and of the .deb and .zip that
# scripts/package.sh makes from each build. Prints the SHA-256 of every file it compares; exit
# status 0 when all are identical, 1 when one differs (both builds are then kept for a look).
#
# Usage: scripts/reproducible.sh [linux|windows|all] [COMMIT]     (default: all, HEAD)
#
# Each build starts from a fresh export of the commit (git archive): the first in
# build/reproducible/ with its build folder inside the sources, the second under the temporary
# directory, at a longer path, with its build folder beside the sources, another umask and
# another time zone. Only the product is built (Release, without tests or benchmarks), and
# without the compiler cache: the build scripts' ccache settings serve an object compiled in
# another folder, or at another time, as a hit (paths are hashed relative to the clone and time
# macros are ignored), so a cache could hand both builds the same object where two compilers
# would differ. SOURCE_DATE_EPOCH is the commit's time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

kinds=(linux windows)
commit=HEAD
for arg in "$@"; do
  case "$arg" in
    linux | windows) kinds=("$arg") ;;
    all) kinds=(linux windows) ;;
    -*) echo "usage: $0 [linux|windows|all] [COMMIT]" >&2; exit 2 ;;
    *) commit=$arg ;;
  esac
done

"$root/scripts/setup.sh"
commit=$(git -C "$root" rev-parse --verify "$commit^{commit}")
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
# No compiler cache, even one that stands in for the compiler on the PATH.
export CCACHE_DISABLE=1
deps=""
for kind in "${kinds[@]}"; do
  if [ "$kind" = windows ]; then
    deps=$("$root/scripts/windows-deps.sh" | tail -n 1)
  fi
done

first="$root/build/reproducible"
second_base=$(mktemp -d "${TMPDIR:-/tmp}/tovir-reproducible.XXXXXX")
second="$second_base/the-second-build-of-the-same-commit"
rm -rf "$first"
keep=0
cleanup() {
  if [ "$keep" = 0 ]; then
    rm -rf "$first" "$second_base"
  fi
}
trap cleanup EXIT

# build NUMBER SOURCE BUILD_PREFIX: exports the commit into SOURCE and builds each kind in
# BUILD_PREFIX-<kind>, with its package in BUILD_PREFIX-<kind>/packages.
build() {
  local number=$1 source=$2 prefix=$3 kind dir start
  mkdir -p "$source"
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$source"
  for kind in "${kinds[@]}"; do
    dir="$prefix-$kind"
    start=$SECONDS
    echo "== $kind, build $number in $dir (started $(date -u +%H:%M:%S) UTC)" >&2
    local flags=(-DCMAKE_BUILD_TYPE=Release -DTOVIR_TESTS=OFF -DTOVIR_BENCH=OFF)
    local package=deb
    if [ "$kind" = windows ]; then
      flags+=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" -DTOVIR_WINDOWS_DEPS="$deps")
      package=zip
    fi
    cmake -S "$source" -B "$dir" -G Ninja "${flags[@]}" >"$dir.log" 2>&1 &&
      cmake --build "$dir" --target core-worker tovir-ctl >>"$dir.log" 2>&1 &&
      "$root/scripts/package.sh" "$package" --build-dir "$dir" --out "$dir/packages" \
        >>"$dir.log" 2>&1 || {
      keep=1
      tail -n 40 "$dir.log" >&2
      echo "$0: build $number for $kind failed (log: $dir.log)" >&2
      exit 1
    }
    echo "== $kind, build $number took $((SECONDS - start)) s" >&2
  done
}

build 1 "$first/source" "$first/source/build"
# The second build: another folder and path length, build folders outside the sources, another
# umask, time zone and locale.
(
  umask 077
  export TZ=Pacific/Chatham LC_ALL=C.UTF-8
  build 2 "$second/source" "$second/out"
) || { keep=1; exit 1; }

# The files compared, relative to a build folder.
files() {
  case "$1" in
    linux) echo bin/core-worker bin/tovir-ctl packages/*.deb ;;
    windows) echo bin/core-worker.exe bin/tovir-ctl.exe packages/*.zip ;;
  esac
}

status=0
echo "SHA-256 of commit $(git -C "$root" rev-parse --short=12 "$commit"), two builds:"
for kind in "${kinds[@]}"; do
  for file in $(cd "$first/source/build-$kind" && files "$kind"); do
    one=$(sha256sum "$first/source/build-$kind/$file" | cut -d' ' -f1)
    two=$(sha256sum "$second/out-$kind/$file" 2>/dev/null | cut -d' ' -f1)
    if [ "$one" = "$two" ]; then
      echo "  identical  $one  $kind/${file##*/}"
    else
      echo "  DIFFERENT  $one  ${two:-(missing)}  $kind/${file##*/}"
      status=1
    fi
  done
done
if [ "$status" != 0 ]; then
  keep=1
  echo "$0: the builds differ; they are kept in $first and $second" >&2
fi
exit "$status"
