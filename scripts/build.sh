#!/bin/sh
# Configures and builds the tool into build/ (build/sanitize_databases): every target, or the
# targets given (sh scripts/build.sh sanitize_databases builds the tool alone).
set -eu
cd "$(dirname "$0")/.."
# Paths relative to the checkout in the compiler cache, so another clone reuses its objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$#" -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
# The sample server database used by the README's example.
# Made again whenever its SQL source is newer.
[ examples/sample/data.db -nt examples/sample_server.sql ] || sh scripts/make_sample.sh examples/sample >/dev/null
