#!/usr/bin/env bash
# Builds the third-party libraries for the 64-bit Windows target (x86_64-w64-mingw32) from
# Debian's own sources and installs every Debian package the cross build and the wine tests need.
#
# The last line on standard output is one prefix directory with include/, lib/, lib/pkgconfig/
# and lib/cmake/ for libsodium, OpenSSL's libcrypto, GoogleTest (gtest, gtest_main, gmock) and
# nlohmann_json; pass it to CMake as -DTOVIR_WINDOWS_DEPS=... together with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake. Everything else goes to standard error.
#
# One cache entry, ${TOVIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovir}/windows/deps-<key>,
# whose key hashes everything the build depends on: this script and cmake/mingw-w64.cmake (their
# comments aside), the mingw-w64 toolchain's
# package versions, the versions of libsodium and openssl that
# `apt-get source` picks and those of Debian's googletest and nlohmann-json3-dev packages. The
# libraries are built one after the other straight into the entry, which is complete once it
# holds the file .complete; a run that finds it builds nothing, a run that finds an entry
# without it (an interrupted build) builds that entry afresh. VERSIONS in the entry names the
# Debian versions built.
#
# Sources come from Debian's archive only: libsodium and openssl with `apt-get source` through a
# private deb-src list (signed by Debian's archive key; the machine's apt set-up is not changed),
# GoogleTest from /usr/src/googletest (Debian's googletest package), nlohmann_json from Debian's
# nlohmann-json3-dev (header-only, copied). When a mirror lacks the files of the version apt
# picks (it may lag behind a point release), the next older version in the lists is fetched.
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

packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  autoconf automake libtool make perl dpkg-dev xz-utils
  cmake ninja-build pkg-config
  googletest nlohmann-json3-dev
)
"$root/scripts/setup.sh" "${packages[@]}"

mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another windows-deps.sh to finish"
  flock 9
fi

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

# One deb-src line for each Debian suite and component the machine's own apt uses; the list and
# the indexes fetched with it are renewed once they are a day old.
source_lists() {
  local list=$apt_dir/sources.list.d/debian-src.list stamp=$apt_dir/updated lines
  if [ -n "$(find "$stamp" -mmin -"$lists_max_age_minutes" 2>/dev/null)" ] && [ -s "$list" ]; then
    return 0
  fi
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  lines=$(apt-get indextargets --format '$(TARGET_OF) $(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$1 == "deb" && ($2 == "Debian" || $2 == "Debian-Security") {
           print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $3 " " $4 " " $5
         }' | sort -u)
  [ -n "$lines" ] || die "apt knows no Debian archive to take source packages from (apt-get update?)"
  echo "$lines" >"$list"
  say "fetching Debian's source package lists"
  apt-get "${apt_opts[@]}" -q update >/dev/null
  touch "$stamp"
}

# The version and the .dsc address of what `apt-get source NAME` picks (NAME: a package or
# PACKAGE/SUITE), on one line; nothing when the suite has no such package.
pick() { # name
  apt-get "${apt_opts[@]}" source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'\\([^']*\\.dsc\\)' ${1%%/*}_\\(.*\\)\\.dsc .*/\\2 \\1/p"
}
picked_version() { pick "$1" | cut -d' ' -f1; }

# Fetches and unpacks (Debian's patches applied) a source package into DIR/src and prints the
# version unpacked: the one apt picks, or else, when the mirror does not deliver its files (a
# mirror may lag behind a point release), the newest one that another suite offers and the
# mirror delivers. apt checks every file against the hashes in the suite's signed index.
fetch_source() { # name dir
  local name=$1 dir=$2 suite v uri wanted tried=" "
  while read -r v uri wanted; do
    case $tried in *" $uri "*) continue ;; esac
    tried+="$uri "
    rm -f "$dir"/*.dsc
    say "fetching $wanted: $v"
    if ! (cd "$dir" && apt-get "${apt_opts[@]}" -q --download-only source "$wanted" \
            >download.log 2>&1); then
      say "the mirror does not deliver $name $v:"
      grep -E '^E:' "$dir/download.log" | sed 's/^/  /' >&2 || true
      continue
    fi
    dpkg-source -x "$(ls "$dir"/*.dsc)" "$dir/src" >"$dir/unpack.log" 2>&1 ||
      { cat "$dir/unpack.log" >&2; die "could not unpack $name $v"; }
    echo "$v"
    return 0
  done < <(
    echo "$(pick "$name") $name"
    for suite in $(awk '{ print $4 }' "$apt_dir/sources.list.d/debian-src.list"); do
      v=$(pick "$name/$suite")
      [ -n "$v" ] && echo "$v $name/$suite"
    done | sort -r -V -k1,1)
  die "no version of $name could be fetched"
}

# --- the builds, each into the prefix -------------------------------------------------------

# Each runs in the scratch directory $work and logs there; a failure shows the log's end.
run_logged() { # log command...
  "${@:2}" >"$work/$1" 2>&1 || { tail -40 "$work/$1" >&2; die "failed: ${*:2}"; }
}

build_libsodium() { # src
  cd "$1"
  run_logged autoreconf.log autoreconf -fi
  # -O2 as Debian builds it; the SSE/AVX code paths are chosen at run time.
  run_logged configure.log ./configure --host=$triplet --prefix="$prefix" --disable-shared \
    --enable-static --disable-dependency-tracking CFLAGS="-O2"
  run_logged make.log make -j"$jobs"
  run_logged install.log make install
  rm -f "$prefix"/lib/*.la
}

# OpenSSL: only libcrypto.a, with its assembler (AES-NI, CLMUL GHASH, ChaCha20 and Poly1305 in
# SIMD), and only what the EVP ciphers need of the rest: no shared library, programs, tests,
# engines, loadable modules, config autoloading, TLS, and none of the algorithms the project
# does not use. RSA, X.509 and the other core parts cannot be configured away in 3.0.
build_openssl() { # src version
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
  run_logged configure.log ./Configure mingw64 "${options[@]}" CFLAGS="-O2 -Wall" \
    CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres
  run_logged make.log make -j"$jobs" build_generated
  run_logged make.log make -j"$jobs" libcrypto.a
  mkdir -p "$prefix/include/openssl" "$prefix/lib/pkgconfig"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$prefix
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library (static, for $triplet; Debian $2)
Version: $(sed -n 's/^VERSION=//p' Makefile)
Libs: -L\${libdir} -lcrypto
Libs.private: $(sed -n 's/^CNF_EX_LIBS=//p' Makefile)
Cflags: -I\${includedir}
EOF
}

# On MinGW GoogleTest always uses Win32 threads and mutexes (its CMake refuses pthreads there),
# so the library and the tests that include its headers agree on GTEST_HAS_PTHREAD=0. It is
# built from Debian's sources where they are, so messages name /usr/src/googletest.
build_googletest() {
  run_logged configure.log env -u TOVIR_WINDOWS_DEPS cmake -S /usr/src/googletest \
    -B "$work/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTOVIR_WINDOWS_DEPS= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON
  run_logged make.log cmake --build "$work/googletest" -j "$jobs"
  run_logged install.log cmake --install "$work/googletest"
}

# nlohmann_json is header-only: Debian's headers and CMake package, copied for the target.
build_nlohmann_json() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -a /usr/include/nlohmann "$prefix/include/"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  if [ -f /usr/share/pkgconfig/nlohmann_json.pc ]; then
    mkdir -p "$prefix/share/pkgconfig"
    sed -e "s|^prefix=.*|prefix=$prefix|" /usr/share/pkgconfig/nlohmann_json.pc \
      >"$prefix/share/pkgconfig/nlohmann_json.pc"
  fi
}

# --- the cache entry -------------------------------------------------------------------------

start=$SECONDS
source_lists
sodium=$(picked_version libsodium)
openssl=$(picked_version openssl)
[ -n "$sodium" ] && [ -n "$openssl" ] || die "apt-get source picks no libsodium or openssl"
key=$({
  grep -hv '^ *#' "$0" "$root/cmake/mingw-w64.cmake"
  dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 googletest \
    nlohmann-json3-dev
  echo "libsodium $sodium" "openssl $openssl"
} | sha256sum | cut -c1-16)
prefix=$cache/deps-$key

if [ ! -f "$prefix/.complete" ]; then
  say "building $prefix"
  rm -rf "$prefix" "$prefix.work"
  mkdir -p "$prefix" "$prefix.work"
  work=$prefix.work
  trap 'rm -rf "$work"' EXIT
  versions=()

  mkdir "$work/libsodium"
  v=$(fetch_source libsodium "$work/libsodium")
  say "building libsodium $v"
  (build_libsodium "$work/libsodium/src")
  versions+=("libsodium $v")

  mkdir "$work/openssl"
  v=$(fetch_source openssl "$work/openssl")
  say "building openssl $v"
  (build_openssl "$work/openssl/src" "$v")
  versions+=("openssl $v")

  v=$(dpkg-query -W -f='${Version}' googletest)
  say "building googletest $v"
  (build_googletest)
  versions+=("googletest $v")

  v=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  build_nlohmann_json
  versions+=("nlohmann-json3-dev $v")

  printf '%s\n' "${versions[@]}" >"$prefix/VERSIONS"
  touch "$prefix/.complete"
fi

# The wine prefix the tests run in, made now so that the first test does not pay for it.
"$root/scripts/wine-run.sh" --prepare

say "ready in $((SECONDS - start)) s"
echo "$prefix"
