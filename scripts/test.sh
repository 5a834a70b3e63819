#!/bin/sh
# Sets up, builds and runs every test: first the normal build, then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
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
