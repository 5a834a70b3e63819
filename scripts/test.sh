#!/bin/sh
# Sets up, builds and runs every test: first the normal build, with the checks of format and
# static analysis, then the Windows build under Wine (SKIP_WINDOWS=1 skips it), then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then every test of the
# worker threads under ThreadSanitizer; both sanitizer rounds build SQLite from Debian's source
# with the same instrumentation. WINDOWS_ONLY=1 runs the Windows round alone (the Linux
# build is still made: the round compares the sample's copy with it).
set -eu
cd "$(dirname "$0")/.."
# Paths relative to the checkout in the compiler cache, so another clone reuses its objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
if [ "${WINDOWS_ONLY:-0}" = 1 ]; then
  export SKIP_WINDOWS=0 SKIP_SANITIZERS=1
fi
sh scripts/setup.sh
sh scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
if [ "${WINDOWS_ONLY:-0}" != 1 ]; then
  ctest --test-dir build --output-on-failure -j "$jobs"
  # The code as the repository's .clang-format and .clang-tidy want it.
  sh scripts/check_format.sh
  sh scripts/tidy.sh build
fi
# The Windows round: the tool and its tests cross-built for Windows and run under Wine.
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  windows_started=$(date +%s)
  sh scripts/build_windows.sh
  . scripts/wine_env.sh
  # What Wine cannot run, said out loud (tests/windows/not_under_wine.txt).
  excluded=""
  while read -r name reason; do
    case "$name" in ''|'#'*) continue ;; esac
    echo "Windows round: not run: $name: $reason"
    case "$name" in tests/*) ;; *) excluded="${excluded:+$excluded|}^$name\$" ;; esac
  done < tests/windows/not_under_wine.txt
  # Wine itself now and then fails to start a process or leaves one that never exits; a test
  # that fails runs once more, and fails the round only if it fails again.
  ctest --test-dir build-win64 --output-on-failure -j "$jobs" --repeat until-pass:2 ${excluded:+-E "$excluded"}
  # Tests that found at run time that Wine cannot hold them say why (GTEST_SKIP's message).
  awk '/: Skipped$/ { getline reason; print "Windows round: skipped: " reason }' \
    build-win64/Testing/Temporary/LastTest.log
  echo "Windows round: $(( $(date +%s) - windows_started ))s"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  # SQLite from source, instrumented like the tool: the system's library would hide what the
  # tool does wrong inside it.
  sqlite_source="$(sh scripts/sqlite_amalgamation.sh)"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_BUILD=ON -DBUILD_BENCHMARKS=OFF \
    -DSQLITE_AMALGAMATION_DIR="$sqlite_source" >/dev/null
  cmake --build build-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  # Only the target that runs worker threads, so that this step stays short.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSAN_BUILD=ON -DBUILD_BENCHMARKS=OFF \
    -DSQLITE_AMALGAMATION_DIR="$sqlite_source" >/dev/null
  cmake --build build-tsan --target thread_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^threads$'
fi
