#!/bin/sh
# Sets up, builds and runs every test: first the normal build, with the checks of format and
# static analysis, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every test of the worker threads under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
# Paths relative to the checkout in the compiler cache, so another clone reuses its objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
sh scripts/setup.sh
sh scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
# The code as the repository's .clang-format and .clang-tidy want it.
sh scripts/check_format.sh
sh scripts/tidy.sh build
# The Windows branch of the platform layer compiles where a Windows cross compiler is there
# (package g++-mingw-w64-x86-64-posix; optional).
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  for f in src/support/platform.cpp src/support/log.cpp src/support/progress.cpp src/support/work_files.cpp; do
    x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Isrc "$f"
  done
  echo "Windows branch of the platform layer: compiles"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_BUILD=ON -DBUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  # Only the target that runs worker threads, so that this step stays short.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSAN_BUILD=ON -DBUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build-tsan --target thread_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^threads$'
fi
