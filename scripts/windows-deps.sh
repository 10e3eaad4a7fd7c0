#!/usr/bin/env bash
# Builds the third-party libraries for the 64-bit Windows target (x86_64-w64-mingw32) from
# Debian's own sources and installs every Debian package the cross build and the wine tests need.
#
# The last line on standard output is one prefix directory with include/, lib/, lib/pkgconfig/
# and lib/cmake/ for libsodium, OpenSSL's libcrypto, GoogleTest (gtest, gtest_main, gmock) and
# nlohmann_json; pass it to CMake as -DTOVIR_WINDOWS_DEPS=... together with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake. Everything else goes to standard error.
#
# Idempotent: each library is built once per Debian version into
#   ${TOVIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovir}/windows/<package>-<version>/
# and a second run finds it there and builds nothing. A build happens in a temporary directory
# beside the cache entries and is renamed into place only when it is complete.
#
# Sources come from Debian's archive only: libsodium and openssl with `apt-get source` through a
# private deb-src list (signed by Debian's archive key; the machine's apt set-up is not changed),
# GoogleTest from /usr/src/googletest (Debian's googletest package), nlohmann_json from Debian's
# nlohmann-json3-dev (header-only, copied).
#
# Environment: TOVIR_CACHE_DIR (cache root), TOVIR_JOBS (parallel jobs, default nproc).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
triplet=x86_64-w64-mingw32
jobs=${TOVIR_JOBS:-$(nproc)}
cache=${TOVIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovir}/windows
# The private source lists are refreshed when they are older than this.
lists_max_age_minutes=$((24 * 60))

say() { echo "windows-deps: $*" >&2; }
die() { say "error: $*"; exit 1; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# --- Debian packages -----------------------------------------------------------------------

packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  autoconf automake libtool make perl dpkg-dev xz-utils
  cmake ninja-build pkg-config
  googletest nlohmann-json3-dev
)

"$root/scripts/setup.sh" "${packages[@]}"

pkg_version() { dpkg-query -W -f='${Version}' "$1"; }
# Directory names: a Debian version may carry an epoch ("1:2.3-4").
key() { local v=$2; echo "$1-${v//:/_}"; }

# --- cache, lock, temporary directories --------------------------------------------------

mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another windows-deps.sh to finish"
  flock 9
fi
# Under the lock every temporary directory is this run's: one left behind belongs to an
# interrupted run, and all of them go when this run ends.
rm -rf "$cache"/.tmp-*
trap 'wait; rm -rf "$cache"/.tmp-*' EXIT
new_tmp() { mktemp -d "$cache/.tmp-$1-XXXXXX"; }

# A finished cache entry holds .tovir-build with the fingerprint of the recipe that made it
# (build function, compilers, mingw-w64 headers); a changed recipe builds the entry again.
toolchain_id=$(dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)
fingerprint() { # name extra...
  { declare -f "build_$1"; echo "$toolchain_id"; printf '%s\n' "${@:2}"; } | sha256sum | cut -c1-16
}
is_done() { # dir fingerprint
  [ -f "$1/.tovir-build" ] && [ "$(cat "$1/.tovir-build")" = "$2" ]
}
# Moves a finished prefix into place, replacing a stale entry of the same name.
publish() { # built-prefix dest fingerprint
  echo "$3" >"$1/.tovir-build"
  if [ -e "$2" ]; then
    local old
    old=$(new_tmp old)
    mv "$2" "$old/"
  fi
  mv "$1" "$2"
}
# pkg-config files locate the prefix from their own place, so the prefix can move.
relocate_pc() { # prefix built-at
  local pc
  for pc in "$1"/lib/pkgconfig/*.pc; do
    [ -e "$pc" ] || continue
    sed -i -e "s|$2|\${pcfiledir}/../..|g" "$pc"
  done
  rm -f "$1"/lib/*.la
  if grep -rIlF --exclude=.tovir-build -e "$2" "$1" >&2; then
    die "the files above still name the build directory $2"
  fi
}
timed() { # label command...
  local TIMEFORMAT="windows-deps: $1: %0R s (CPU: %0U s user, %0S s sys)"
  time "${@:2}"
}

# The builds run side by side (each with $jobs jobs), so that one's single-threaded configure
# overlaps another's compiling. Each runs in a subshell that ends the run on any error.
pids=()
labels=()
build_in_background() { # label dest fingerprint work build-function version
  (
    timed "$1" "$5" "$4/src" "$4/prefix" "$6"
    relocate_pc "$4/prefix" "$4/prefix"
    publish "$4/prefix" "$2" "$3"
    rm -rf "$4"
  ) &
  pids+=($!)
  labels+=("$1")
}
wait_for_builds() {
  local i failed=()
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || failed+=("${labels[i]}")
  done
  pids=()
  labels=()
  [ ${#failed[@]} -eq 0 ] || die "failed to build: ${failed[*]}"
}

# --- Debian's source packages through a private deb-src list --------------------------------

apt_dir=$cache/apt
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Get::Only-Source=true"
)
# As root, apt would hand downloads to the _apt user, who cannot enter a cache under /root.
if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o "APT::Sandbox::User=root"); fi

# One deb-src line for each Debian suite and component the machine's own apt uses.
debian_src_lines() {
  apt-get indextargets --format '$(TARGET_OF) $(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$1 == "deb" && ($2 == "Debian" || $2 == "Debian-Security") {
           print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $3 " " $4 " " $5
         }' | sort -u
}

# The deb-src list follows the machine's apt sources; it and the lists fetched with it are
# renewed once they are a day old, and whenever they are missing.
source_lists() {
  local list=$apt_dir/sources.list.d/debian-src.list stamp=$apt_dir/updated
  if [ -n "$(find "$stamp" -mmin -"$lists_max_age_minutes" 2>/dev/null)" ] && [ -s "$list" ]; then
    return 0
  fi
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local lines
  lines=$(debian_src_lines)
  if [ -z "$lines" ]; then
    say "the machine's apt lists are empty: apt-get update"
    $sudo apt-get update >/dev/null
    lines=$(debian_src_lines)
  fi
  [ -n "$lines" ] || die "apt knows no Debian archive to take source packages from"
  echo "$lines" >"$list"
  say "fetching Debian's source package lists"
  apt-get "${apt_opts[@]}" -q update >/dev/null
  # What the suites did not deliver is looked at again with the new lists.
  rm -f "$apt_dir/not-delivered"
  touch "$stamp"
}

# The source versions of a package, newest first.
source_versions() {
  local versions=() v i j
  mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u)
  for ((i = 1; i < ${#versions[@]}; i++)); do
    v=${versions[i]}
    for ((j = i - 1; j >= 0; j--)); do
      dpkg --compare-versions "${versions[j]}" lt "$v" || break
      versions[j + 1]=${versions[j]}
    done
    versions[j + 1]=$v
  done
  printf '%s\n' "${versions[@]}"
}

# The version of a source package that a suite ("bookworm-security") offers, or nothing.
suite_version() { # name suite
  apt-get "${apt_opts[@]}" source --print-uris "$1/$2" 2>&1 |
    sed -n "s/^Selected version '\(.*\)' (.*) for $1\$/\1/p"
}

# Downloads NAME from SUITE into DIR and unpacks it (Debian's patches applied) into DIR/src.
# apt checks every file against the hashes in the suite's signed index.
fetch_source() { # name suite version dir
  (cd "$4" && apt-get "${apt_opts[@]}" -q --download-only source "$1/$2" >download.log 2>&1) ||
    return 1
  local dsc=$4/${1}_${3#*:}.dsc
  [ -f "$dsc" ] || die "apt-get source $1/$2 did not deliver ${dsc##*/}"
  dpkg-source -x "$dsc" "$4/src" >"$4/unpack.log" 2>&1 || {
    cat "$4/unpack.log" >&2
    die "could not unpack $1 $3"
  }
}

# Picks the newest version of a source package that is either built already or can be fetched
# now, sets $built to its cache entry and starts its build if it is missing. The same version
# may sit in several suites (bookworm and bookworm-security) and a mirror may lack the files of
# one of them: a suite that does not offer or deliver a version is noted and not asked again
# until the lists are renewed.
provide_source_package() { # name
  local name=$1 v dest fp work suite
  local versions suites
  mapfile -t versions < <(source_versions "$name")
  [ -n "${versions[0]:-}" ] || die "no source package $name in Debian's lists"
  mapfile -t suites < <(awk '{ print $4 }' "$apt_dir/sources.list.d/debian-src.list")
  for v in "${versions[@]}"; do
    dest=$cache/$(key "$name" "$v")
    fp=$(fingerprint "$name" "$v")
    if is_done "$dest" "$fp"; then
      built=$dest
      return 0
    fi
    for suite in "${suites[@]}"; do
      if grep -qxF "$name=$v/$suite" "$apt_dir/not-delivered" 2>/dev/null; then continue; fi
      if [ "$(suite_version "$name" "$suite")" != "$v" ]; then
        echo "$name=$v/$suite" >>"$apt_dir/not-delivered"
        continue
      fi
      work=$(new_tmp "$name")
      say "fetching $name $v from $suite"
      if ! fetch_source "$name" "$suite" "$v" "$work"; then
        say "$suite does not deliver $name $v:"
        grep -E '^E:' "$work/download.log" | sed 's/^/  /' >&2 || true
        echo "$name=$v/$suite" >>"$apt_dir/not-delivered"
        continue
      fi
      say "building $name $v for $triplet"
      build_in_background "$name $v" "$dest" "$fp" "$work" "build_$name" "$v"
      built=$dest
      return 0
    done
  done
  die "no version of $name in the lists could be fetched: ${versions[*]}"
}

# --- the builds ----------------------------------------------------------------------------

build_libsodium() { # src prefix version
  (
    cd "$1"
    autoreconf -fi >"$1/../autoreconf.log" 2>&1 || { cat "$1/../autoreconf.log" >&2; exit 1; }
    # -O2 as Debian builds it; the SSE/AVX code paths are chosen at run time.
    ./configure --host=$triplet --prefix="$2" --disable-shared --enable-static \
      --disable-dependency-tracking CFLAGS="-O2" \
      >"$1/../configure.log" 2>&1 || { tail -40 "$1/../configure.log" >&2; exit 1; }
    make -j"$jobs" >"$1/../make.log" 2>&1 || { tail -40 "$1/../make.log" >&2; exit 1; }
    make install >>"$1/../make.log" 2>&1 || { tail -40 "$1/../make.log" >&2; exit 1; }
  )
}

# OpenSSL: only libcrypto.a, with its assembler (AES-NI, CLMUL GHASH, ChaCha20 and Poly1305 in
# SIMD), and only what the EVP ciphers need of the rest: no shared library, programs, tests,
# engines, loadable modules, config autoloading, TLS, and none of the algorithms the project
# does not use. RSA, X.509 and the other core parts cannot be configured away in 3.0.
build_openssl() { # src prefix version
  (
    local options=(
      no-shared no-tests no-module no-dso no-engine no-legacy no-autoload-config no-async
      no-ui-console no-filenames no-comp no-makedepend
      no-ssl no-tls no-dtls no-srtp no-psk no-nextprotoneg no-ssl-trace
      no-ocsp no-ct no-cms no-cmp no-ts no-rfc3779 no-srp
      no-aria no-bf no-camellia no-cast no-des no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rmd160
      no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-blake2 no-siphash no-siv no-ocb no-scrypt
      no-dh no-dsa no-ec no-gost
    )
    cd "$1"
    # No --prefix: the compiled-in OPENSSLDIR stays under "C:\Program Files\Common Files\SSL",
    # which only an administrator can write (and nothing is loaded from it anyway). -O2 instead
    # of OpenSSL's -O3 compiles faster; the ciphers' speed is in the assembler.
    ./Configure mingw64 "${options[@]}" CFLAGS="-O2 -Wall" \
      CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
      >"$1/../configure.log" 2>&1 || { tail -40 "$1/../configure.log" >&2; exit 1; }
    { make -j"$jobs" build_generated && make -j"$jobs" libcrypto.a; } >"$1/../make.log" 2>&1 ||
      { tail -40 "$1/../make.log" >&2; exit 1; }
    mkdir -p "$2/include/openssl" "$2/lib/pkgconfig"
    cp include/openssl/*.h "$2/include/openssl/"
    cp libcrypto.a "$2/lib/"
    local version libs
    version=$(sed -n 's/^VERSION=//p' Makefile)
    libs=$(sed -n 's/^CNF_EX_LIBS=//p' Makefile)
    cat >"$2/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$2
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library (static, for $triplet; Debian $3)
Version: $version
Libs: -L\${libdir} -lcrypto
Libs.private: $libs
Cflags: -I\${includedir}
EOF
  )
}

build_googletest() { # src prefix version
  local build=$1/../build generator=()
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
  # On MinGW GoogleTest always uses Win32 threads and mutexes (its CMake refuses pthreads
  # there), so the library and the tests that include its headers agree on GTEST_HAS_PTHREAD=0.
  # Source file names in messages name /usr/src/googletest, not the temporary directory.
  env -u TOVIR_WINDOWS_DEPS cmake -S "$1" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTOVIR_WINDOWS_DEPS= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$2" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$1=/usr/src/googletest" \
    >"$1/../configure.log" 2>&1 || { tail -40 "$1/../configure.log" >&2; return 1; }
  cmake --build "$build" -j "$jobs" >"$1/../make.log" 2>&1 ||
    { tail -40 "$1/../make.log" >&2; return 1; }
  cmake --install "$build" >>"$1/../make.log" 2>&1 || { tail -40 "$1/../make.log" >&2; return 1; }
}

provide_googletest() {
  local v dest fp work
  v=$(pkg_version googletest)
  dest=$cache/$(key googletest "$v")
  # GoogleTest is built with the project's toolchain file: a change to it (other than to its
  # comments) builds it again.
  fp=$(fingerprint googletest "$v" "$(grep -v '^ *#' "$root/cmake/mingw-w64.cmake" | sha256sum)")
  if ! is_done "$dest" "$fp"; then
    work=$(new_tmp googletest)
    cp -a /usr/src/googletest "$work/src"
    say "building googletest $v for $triplet"
    build_in_background "googletest $v" "$dest" "$fp" "$work" build_googletest "$v"
  fi
  built=$dest
}

# nlohmann_json is header-only: Debian's headers and CMake package, copied for the target.
build_nlohmann_json() { # prefix
  mkdir -p "$1/include" "$1/share/cmake"
  cp -a /usr/include/nlohmann "$1/include/"
  cp -a /usr/share/cmake/nlohmann_json "$1/share/cmake/"
  if [ -f /usr/share/pkgconfig/nlohmann_json.pc ]; then
    mkdir -p "$1/share/pkgconfig"
    sed -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' /usr/share/pkgconfig/nlohmann_json.pc \
      >"$1/share/pkgconfig/nlohmann_json.pc"
  fi
}
provide_nlohmann_json() {
  local v dest fp work
  v=$(pkg_version nlohmann-json3-dev)
  dest=$cache/$(key nlohmann-json3 "$v")
  fp=$(fingerprint nlohmann_json "$v")
  if ! is_done "$dest" "$fp"; then
    work=$(new_tmp nlohmann-json3)
    build_nlohmann_json "$work/prefix"
    publish "$work/prefix" "$dest" "$fp"
  fi
  built=$dest
}

# --- everything together -------------------------------------------------------------------

start=$SECONDS
source_lists
parts=()
# (Plain calls: "set -e" does not reach into a function called as part of an && list.)
provide_source_package libsodium
parts+=("$built")
provide_source_package openssl
parts+=("$built")
provide_googletest
parts+=("$built")
provide_nlohmann_json
parts+=("$built")
wait_for_builds

# One prefix for CMake, named after the versions of its parts and assembled from their entries.
name=deps
fp_all=""
for p in "${parts[@]}"; do
  name+="_$(basename "$p")"
  fp_all+="$(basename "$p")=$(cat "$p/.tovir-build") "
done
prefix=$cache/$name
if ! [ -f "$prefix/.tovir-build" ] || [ "$(cat "$prefix/.tovir-build")" != "$fp_all" ]; then
  say "assembling $prefix"
  work=$(new_tmp deps)
  mkdir -p "$work/prefix"
  for p in "${parts[@]}"; do
    (cd "$p" && find . -mindepth 1 -maxdepth 1 ! -name .tovir-build -exec cp -a {} "$work/prefix/" \;)
  done
  publish "$work/prefix" "$prefix" "$fp_all"
fi

# The wine prefix the tests run in, made now so that the first test does not pay for it.
"$root/scripts/wine-run.sh" --prepare

say "ready in $((SECONDS - start)) s"
echo "$prefix"
