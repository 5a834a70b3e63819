#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs each for a while: FUZZ_SECONDS per target (default 60). Not part of the tests.
#   sh scripts/fuzz.sh              # every target
#   sh scripts/fuzz.sh json         # one target: json, email, secret, database, damaged, encoded
#                                   # or rules
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
missing=""
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_FUZZERS=ON -DSANITIZE_BUILD=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz
seconds="${FUZZ_SECONDS:-60}"
targets="${*:-json email secret database damaged encoded rules}"
status=0
for target in $targets; do
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  # The committed seeds stay untouched; what the fuzzer learns goes to the build folder.
  if ! (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus-$target" "../fuzz/corpus/$target" 2>&1 | grep -E "^stat::|ERROR|SUMMARY|Test unit"); then
    :
  fi
  if ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* >/dev/null 2>&1; then
    echo "findings for fuzz_$target:"; ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* 2>/dev/null
    status=1
  fi
done
exit $status
