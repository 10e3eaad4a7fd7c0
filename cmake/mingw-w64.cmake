# Toolchain for 64-bit Windows, cross-built with Debian's mingw-w64 (the posix-thread variant of
# GCC, whose libstdc++ has std::thread, std::mutex and std::condition_variable).
#
#   deps=$(scripts/windows-deps.sh | tail -n 1)
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTOVIR_WINDOWS_DEPS="$deps"
#   ctest --test-dir build/windows        # test programs run under wine (scripts/wine-run.sh)
#
# TOVIR_WINDOWS_DEPS (cache variable, or the environment variable of that name) is the prefix
# that scripts/windows-deps.sh prints: libsodium, libcrypto, GoogleTest and nlohmann_json built
# or copied for this target. Libraries, headers, CMake packages and pkg-config files are looked
# up only there and in the mingw-w64 system root, never among the build machine's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVIR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVIR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVIR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVIR_MINGW_TRIPLET}-windres)
# The "-posix" suffix keeps CMake from deriving the binutils prefix from the compiler's name.
find_program(CMAKE_AR ${TOVIR_MINGW_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB ${TOVIR_MINGW_TRIPLET}-ranlib REQUIRED)

if(NOT TOVIR_WINDOWS_DEPS AND DEFINED ENV{TOVIR_WINDOWS_DEPS})
  set(TOVIR_WINDOWS_DEPS "$ENV{TOVIR_WINDOWS_DEPS}")
endif()
set(TOVIR_WINDOWS_DEPS "${TOVIR_WINDOWS_DEPS}" CACHE PATH
    "Prefix with the Windows builds of the third-party libraries (printed by scripts/windows-deps.sh)")
# try_compile projects read this file again; the environment carries the prefix into them.
set(ENV{TOVIR_WINDOWS_DEPS} "${TOVIR_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVIR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVIR_MINGW_TRIPLET})
if(TOVIR_WINDOWS_DEPS)
  if(NOT IS_DIRECTORY "${TOVIR_WINDOWS_DEPS}/lib")
    message(FATAL_ERROR "TOVIR_WINDOWS_DEPS=${TOVIR_WINDOWS_DEPS} has no lib/ (run scripts/windows-deps.sh)")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TOVIR_WINDOWS_DEPS}")
endif()
# Programs (pkg-config, perl, ...) are the build machine's; everything else is the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files (they locate themselves with ${pcfiledir}).
if(TOVIR_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVIR_WINDOWS_DEPS}/lib/pkgconfig:${TOVIR_WINDOWS_DEPS}/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Only static libraries exist in the prefix; find_package(OpenSSL) then adds ws2_32 and crypt32.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# GCC 12's libstdc++ for MinGW defines std::type_info::operator== out of line in libstdc++.a,
# while in C++23 its header makes it inline: code compiled without optimisation keeps its own
# copy, and the static link fails with "multiple definition". -Og inlines it; it comes first on
# the command line, so the optimisation level of a build type (-O3 for Release) still wins.
set(CMAKE_C_FLAGS_INIT "-Og")
set(CMAKE_CXX_FLAGS_INIT "-Og")

# Fully static programs: no libgcc, libstdc++ or libwinpthread DLL beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run the target's programs under wine.
get_filename_component(_tovir_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_tovir_repo}/scripts/wine-run.sh")
unset(_tovir_repo)

# Reproducible programs: GNU ld writes the link time into the PE header unless told not to, which
# would make every build of the same sources differ.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
