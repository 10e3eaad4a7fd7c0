# Sourced by the build scripts: every build kind compiles through ccache, whose cache lives
# outside the clone (beside the Windows libraries), so a fresh clone on the same machine, CI
# included, reuses what an earlier build compiled. Paths are hashed relative to the clone, so two
# clones in different folders share their entries. TOVIR_CCACHE=0 builds without it.
# Sets ccache_flags, the CMake arguments that enable it (empty when it is off or missing).
ccache_flags=()
if [ "${TOVIR_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${TOVIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovir}/ccache}
  export CCACHE_BASEDIR=$root
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  # The test programs share one precompiled header (GCC's -include); ccache serves them when
  # the header's macros and time stamps are left out of the hash.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_NOHASHDIR=1
  ccache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
