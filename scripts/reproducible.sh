#!/usr/bin/env bash
# Checks that the programs are reproducible: builds one commit twice, in two different folders
# at different times, and compares the bytes of core-worker and tovir-ctl (Linux x86-64),
# core-worker.exe and tovir-ctl.exe (64-bit Windows) and of the .deb and .zip that
# scripts/package.sh makes from each build. Prints the SHA-256 of every file it compares; exit
# status 0 when all are identical, 1 when one differs (the builds are then kept for a look).
#
# Usage: scripts/reproducible.sh [--quick] [linux|windows|all] [COMMIT]   (default: all, HEAD)
#
# Each build made here starts from a fresh export of the commit (git archive) and builds only the
# product (Release, without tests or benchmarks), without the compiler cache. The first goes to
# build/reproducible/ with its build folder inside the sources; the second goes under the
# temporary directory, at a longer path, with its build folder beside the sources, another umask,
# time zone and locale. SOURCE_DATE_EPOCH is the commit's time.
#
# Why without the cache: the build scripts' ccache settings serve an object compiled in another
# folder or at another time as a hit (paths are hashed relative to the clone, time macros are
# ignored), so two builds through the cache could be handed the same object where two compilers
# would differ.
#
# --quick (what scripts/test.sh runs): the first build is the clone's own build/release and
# build/windows, as scripts/build.sh made them (through the cache; their programs are brought up
# to date first), and only the second is made here, without the cache. The cache cannot hide a
# difference then: the second build compiles every object afresh, in a folder no cached object
# came from, later than any of them. It also checks what matters for shipping, that the programs
# and packages made by scripts/package.sh are the ones anyone rebuilds. It needs a working tree
# that is exactly the commit at HEAD (nothing changed, nothing untracked).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

kinds=(linux windows)
commit=HEAD
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    linux | windows) kinds=("$arg") ;;
    all) kinds=(linux windows) ;;
    -*) echo "usage: $0 [--quick] [linux|windows|all] [COMMIT]" >&2; exit 2 ;;
    *) commit=$arg ;;
  esac
done

"$root/scripts/setup.sh"
commit=$(git -C "$root" rev-parse --verify "$commit^{commit}")
if [ "$quick" = 1 ]; then
  if [ "$commit" != "$(git -C "$root" rev-parse HEAD)" ]; then
    echo "$0: --quick compares the clone's builds, which are of HEAD" >&2
    exit 2
  fi
  # What the programs and packages are made of must be the commit's (tests may leave files
  # elsewhere in the clone).
  changed=$(git -C "$root" status --porcelain -- CMakeLists.txt README.md CHANGELOG.md cmake src \
    docs fuzz)
  if [ -n "$changed" ]; then
    echo "$0: --quick needs the commit's sources, without changes or untracked files:" >&2
    echo "$changed" >&2
    exit 2
  fi
fi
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

# The programs and the package of each kind, per build.
declare -A bin_dir pkg_dir
if [ "$quick" = 1 ]; then
  for kind in "${kinds[@]}"; do
    flavour=release
    package=deb
    if [ "$kind" = windows ]; then
      flavour=windows
      package=zip
    fi
    echo "== $kind, build 1: the clone's build/$flavour" >&2
    mkdir -p "$first"
    env -u CCACHE_DISABLE "$root/scripts/build.sh" "$flavour" --target core-worker tovir-ctl \
      >"$first/$kind.log" 2>&1 &&
      "$root/scripts/package.sh" "$package" --build-dir "$root/build/$flavour" \
        --out "$first/packages-$kind" >>"$first/$kind.log" 2>&1 || {
      keep=1
      tail -n 40 "$first/$kind.log" >&2
      echo "$0: build/$flavour could not be brought up to date or packaged" >&2
      exit 1
    }
    bin_dir[1$kind]="$root/build/$flavour/bin"
    pkg_dir[1$kind]="$first/packages-$kind"
  done
else
  build 1 "$first/source" "$first/source/build"
  for kind in "${kinds[@]}"; do
    bin_dir[1$kind]="$first/source/build-$kind/bin"
    pkg_dir[1$kind]="$first/source/build-$kind/packages"
  done
fi
# The second build: another folder and path length, build folders outside the sources, another
# umask, time zone and locale.
(
  umask 077
  export TZ=Pacific/Chatham LC_ALL=C.UTF-8
  build 2 "$second/source" "$second/out"
) || { keep=1; exit 1; }
for kind in "${kinds[@]}"; do
  bin_dir[2$kind]="$second/out-$kind/bin"
  pkg_dir[2$kind]="$second/out-$kind/packages"
done

# The files compared: the programs and the package.
files() { # kind build
  case "$1" in
    linux) echo "${bin_dir[$2$1]}/core-worker" "${bin_dir[$2$1]}/tovir-ctl" "${pkg_dir[$2$1]}/"*.deb ;;
    windows) echo "${bin_dir[$2$1]}/core-worker.exe" "${bin_dir[$2$1]}/tovir-ctl.exe" \
      "${pkg_dir[$2$1]}/"*.zip ;;
  esac
}

status=0
echo "SHA-256 of commit $(git -C "$root" rev-parse --short=12 "$commit"), two builds:"
for kind in "${kinds[@]}"; do
  read -r -a ones <<<"$(files "$kind" 1)"
  read -r -a twos <<<"$(files "$kind" 2)"
  for i in "${!ones[@]}"; do
    one=$(sha256sum "${ones[$i]}" | cut -d' ' -f1)
    two=$(sha256sum "${twos[$i]}" 2>/dev/null | cut -d' ' -f1)
    if [ "$one" = "$two" ] && [ "${ones[$i]##*/}" = "${twos[$i]##*/}" ]; then
      echo "  identical  $one  $kind/${ones[$i]##*/}"
    else
      echo "  DIFFERENT  $one  ${two:-(missing)}  $kind/${ones[$i]##*/}"
      status=1
    fi
  done
done
if [ "$status" != 0 ]; then
  keep=1
  echo "$0: the builds differ; they are kept in $first and $second" >&2
fi
exit "$status"
