# Initial cache for the libFuzzer build (cmake -C fuzz/cache.cmake): clang 16 with
# AddressSanitizer and UndefinedBehaviorSanitizer everywhere, coverage instrumentation for the
# libraries (fuzzer-no-link), and the targets themselves linked with -fsanitize=fuzzer
# (fuzz/CMakeLists.txt).
#
# libstdc++ 12 enables <expected> only when __cpp_concepts reports C++20's conditionally trivial
# special members (P0848). Clang 16 implements them but still reports the older value, so the
# macro is raised to what the compiler does support. Clang 14 and 15 lack P0848 and stay unusable.
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE Sanitize CACHE STRING "")
set(sanitizers "-fsanitize=address,undefined -fno-sanitize-recover=all")
set(CMAKE_CXX_FLAGS
    "-U__cpp_concepts -D__cpp_concepts=202002L -D_GLIBCXX_ASSERTIONS -gline-tables-only -fno-omit-frame-pointer ${sanitizers} -fsanitize=fuzzer-no-link"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "${sanitizers}" CACHE STRING "")
set(TOVIR_FUZZ ON CACHE BOOL "")
set(TOVIR_TESTS OFF CACHE BOOL "")
set(TOVIR_BENCH OFF CACHE BOOL "")
# Every checkpoint a target causes is proved to open again.
set(TOVIR_CHECK_CHECKPOINTS ON CACHE BOOL "")
