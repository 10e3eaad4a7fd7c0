#!/usr/bin/env bash
# Makes the release packages and prints the SHA-256 of every artefact:
#   tovir-core_<version>_amd64.deb            Linux x86-64 (from build/release)
#   tovir-core-<version>-windows-x64.zip      64-bit Windows (from build/windows)
# Both hold the two programs (core-worker, tovir-ctl), README.md, CHANGELOG.md, the protocol
# reference and the JSON Schemas, laid out by `cmake --install` (see CMakeLists.txt).
#
# Usage: scripts/package.sh [deb|zip|all] [--build-dir DIR] [--out DIR]
#   deb, zip, all   which packages (default all)
#   --build-dir DIR package the programs of this configured and built tree as they are, without
#                   building (one kind only: deb for a Linux build, zip for a Windows one)
#   --out DIR       where the packages go (default build/packages); SHA256SUMS there lists them
#
# The packages are reproducible: the same programs and documents give the same bytes. File
# times are SOURCE_DATE_EPOCH (from the environment, or else the time of the commit at HEAD),
# owners are root, modes are fixed, entries are sorted, and zip stores times in UTC.
# TOVIR_PACKAGE_MAINTAINER overrides the .deb's Maintainer field.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [deb|zip|all] [--build-dir DIR] [--out DIR]" >&2
  exit 2
}

kinds=()
build_dir=""
out="$root/build/packages"
while [ $# -gt 0 ]; do
  case "$1" in
    deb | zip) kinds+=("$1") ;;
    all) kinds+=(deb zip) ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[ ${#kinds[@]} -gt 0 ] || kinds=(deb zip)
if [ -n "$build_dir" ] && [ ${#kinds[@]} -ne 1 ]; then
  echo "$0: --build-dir packages one kind: deb or zip" >&2
  exit 2
fi

# dpkg-deb and dpkg-shlibdeps (dpkg-dev) make the .deb, zip the .zip.
tools=()
for kind in "${kinds[@]}"; do
  case "$kind" in deb) tools+=(dpkg-dev) ;; zip) tools+=(zip) ;; esac
done
"$root/scripts/setup.sh" "${tools[@]}"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null); then
    echo "$0: not a git checkout: set SOURCE_DATE_EPOCH (seconds since 1970) for the files' times" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH
# The archives' bytes may depend on neither the caller's locale, time zone nor umask.
export LC_ALL=C TZ=UTC
umask 022

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cache_value BUILD_DIR NAME: a value recorded in the build's CMakeCache.txt.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1
}

# prepare KIND: the build directory of KIND, built (product only) unless --build-dir named it.
prepare() {
  local kind=$1 dir
  if [ -n "$build_dir" ]; then
    dir=$(cd "$build_dir" && pwd)
  else
    local flavour=release
    [ "$kind" = zip ] && flavour=windows
    "$root/scripts/build.sh" "$flavour" --target core-worker tovir-ctl >&2
    dir="$root/build/$flavour"
  fi
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "$0: $dir is not a configured build" >&2
    exit 1
  fi
  local exe=""
  [ "$kind" = zip ] && exe=.exe
  for program in core-worker tovir-ctl; do
    if [ ! -f "$dir/bin/$program$exe" ]; then
      echo "$0: $dir/bin/$program$exe is missing (a ${kind} needs a $([ "$kind" = zip ] &&
        echo Windows || echo Linux) build)" >&2
      exit 1
    fi
  done
  echo "$dir"
}

# install_tree BUILD_DIR PREFIX DESTDIR: `cmake --install` with file times and modes fixed.
install_tree() {
  DESTDIR=$3 cmake --install "$1" --prefix "$2" >/dev/null
  find "$3" -type d -exec chmod 0755 {} +
  find "$3" -type f -exec chmod 0644 {} +
  find "$3" -type f \( -name core-worker -o -name tovir-ctl -o -name '*.exe' \) -exec chmod 0755 {} +
  find "$3" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

sums=()
# record FILE LABEL: one line of the SHA-256 list.
record() {
  sums+=("$(sha256sum "$1" | cut -d' ' -f1)  $2")
}

make_deb() {
  local dir version name stage depends size maintainer
  dir=$(prepare deb)
  version=$(cache_value "$dir" TOVIR_VERSION)
  name="tovir-core_${version}_amd64.deb"
  # dpkg-shlibdeps looks for the programs where a Debian source package would stage them.
  stage="$work/deb/debian/tovir-core"
  install_tree "$dir" /usr "$stage"
  mkdir -p "$stage/DEBIAN"
  depends=$(cd "$work/deb" && mkdir -p debian &&
    printf 'Source: tovir-core\n\nPackage: tovir-core\nArchitecture: any\n' >debian/control &&
    dpkg-shlibdeps -O -e"debian/tovir-core/usr/bin/core-worker" \
      -e"debian/tovir-core/usr/bin/tovir-ctl" | sed -n 's/^shlibs:Depends=//p')
  size=$(find "$stage" -type f -printf '%s\n' | awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  maintainer=${TOVIR_PACKAGE_MAINTAINER:-tovir core worker developers <maintainers@tovir.invalid>}
  (cd "$stage" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
  cat >"$stage/DEBIAN/control" <<EOF
Package: tovir-core
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: core worker of an end-to-end-encrypted two-party messenger
 A headless local process that a graphical front end starts with a loopback
 port, a vault directory and a one-time token, and drives with one JSON request
 per loopback TCP connection. It holds the user's identity, the MLS (RFC 9420)
 state of every conversation and the message history in one sealed vault file.
 .
 This package holds the worker (core-worker), a command-line client
 (tovir-ctl), the request protocol reference and its JSON Schemas.
EOF
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  touch -h -d "@$SOURCE_DATE_EPOCH" "$stage/DEBIAN" "$stage/DEBIAN/"*
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/$name" >/dev/null
  record "$out/$name" "$name"
  record "$dir/bin/core-worker" "$name:usr/bin/core-worker"
  record "$dir/bin/tovir-ctl" "$name:usr/bin/tovir-ctl"
}

make_zip() {
  local dir version top name
  dir=$(prepare zip)
  version=$(cache_value "$dir" TOVIR_VERSION)
  top="tovir-core-${version}-windows-x64"
  name="$top.zip"
  install_tree "$dir" "/$top" "$work/zip"
  rm -f "$out/$name"
  # -X: no Unix owners or extra time fields; -D: no directory entries; names sorted.
  (cd "$work/zip" && find "$top" -type f | sort | zip -q -X -D -@ "$out/$name")
  record "$out/$name" "$name"
  record "$dir/bin/core-worker.exe" "$name:$top/core-worker.exe"
  record "$dir/bin/tovir-ctl.exe" "$name:$top/tovir-ctl.exe"
}

for kind in "${kinds[@]}"; do
  "make_$kind"
done

# Every artefact's SHA-256: the packages, and the programs inside them with the name of their
# package (they are the build's own files, byte for byte). SHA256SUMS lists the packages in the
# output folder, so that `sha256sum -c SHA256SUMS` checks them there.
printf '%s\n' "${sums[@]}"
(cd "$out" && find . -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \) -printf '%f\n' |
  sort | xargs -r sha256sum >SHA256SUMS)
