#!/usr/bin/env bash
# Runs a 64-bit Windows program under wine, headless, and exits with the program's exit status.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#        scripts/wine-run.sh --prepare      (only create the wine prefix)
#        scripts/wine-run.sh --hold         (start wine's server, then keep it until standard
#                                            input ends; see below)
# Arguments, standard streams and the caller's environment (TOVIR_CORE_TOKEN and the like) reach
# the program unchanged. It is the CMAKE_CROSSCOMPILING_EMULATOR of cmake/mingw-w64.cmake.
#
# The wine prefix lives in the same cache as the Windows libraries, one per wine version, and is
# made on first use (a few seconds): no desktop integration, no Mono or Gecko installer, and a
# crash ends the program with its exception code instead of starting a debugger. WINEDEBUG
# defaults to -all; set TOVIR_WINEDEBUG to see wine's own messages. Exit statuses are those of
# the Windows program modulo 256, as for any Linux process.
set -euo pipefail

cache=${TOVIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovir}/windows
loader=/usr/lib/wine/wine64          # Debian's 64-bit loader; /usr/bin/wine nags about wine32
server=/usr/lib/wine/wineserver64
if [ ! -x "$loader" ]; then
  echo "wine-run: $loader is missing (run scripts/windows-deps.sh)" >&2
  exit 127
fi

version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null || echo unknown)
export WINEPREFIX=$cache/wine-${version//:/_}
export WINEARCH=win64
export WINEDEBUG=${TOVIR_WINEDEBUG:--all}
export WINELOADER=$loader
export WINESERVER=$server
# No Mono/Gecko installers, no menu entries or file associations on the build machine.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
# Console programs need no display; never open windows on the caller's.
unset DISPLAY WAYLAND_DISPLAY
# Wine converts file names, arguments and the environment between UTF-16 and the locale's
# character set: a UTF-8 locale keeps every name and argument as the Linux side wrote it.
export LC_ALL=C.UTF-8

prepare() {
  [ -f "$WINEPREFIX/.tovir-ready" ] && return 0
  mkdir -p "$cache"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -f "$WINEPREFIX/.tovir-ready" ]; then
    # A prefix without the marker is left over from an interrupted start: make it again.
    rm -rf "$WINEPREFIX"
    "$loader" wineboot --init </dev/null >/dev/null 2>&1
    # An unhandled exception ends the program with its exception code as exit status (0xC0000005
    # gives 5): the debugger that wine would start instead prints a report and exits with 0.
    "$loader" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d tovir-no-debugger.exe /f </dev/null >/dev/null 2>&1
    # A new wine 8 prefix claims to be Windows 7.
    "$loader" winecfg /v win10 </dev/null >/dev/null 2>&1
    "$server" -w
    touch "$WINEPREFIX/.tovir-ready"
  fi
  flock -u 8
  exec 8>&-
}

# Starting wine's server and its services takes a second or two; a server that stays for 30 s
# after its last program makes each further start take a fraction of that (one test program per
# test case under ctest). It is started, and wine's services booted, with standard
# streams of their own: a daemon holding the caller's pipes open would make ctest wait for it.
start_server() {
  if "$server" -p30 </dev/null >/dev/null 2>&1; then
    "$loader" wineboot </dev/null >/dev/null 2>&1 || true
  fi
}

if [ "${1:-}" = "--prepare" ]; then
  prepare
  exit 0
fi
# A run of many programs (a test stage) starts the server and boots wine's services once, before
# the first program, and keeps them until its last: without that, the programs that start first
# race each other's start of the server, and a program that starts while the server is ending
# after a quiet spell finds none. The server is up and booted when the first line ("held") is
# written; it is held by a program that waits for a key on standard input, so closing that input
# lets it go (the server ends 30 s later, as after any program).
if [ "${1:-}" = "--hold" ]; then
  prepare
  start_server
  echo held
  exec "$loader" cmd.exe /c pause >/dev/null 2>&1
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi
prepare
start_server
exec "$loader" "$@"
