#!/bin/sh
# Cross-builds the Windows executable and its tests into build-win64/
# (build-win64/sanitize_databases.exe): the libraries first, from Debian's sources, into
# their cache (scripts/windows_deps.sh; only the first time), then the tool with the
# mingw-w64 toolchain file. `cpack -G ZIP` in build-win64 makes the Windows package.
# Programs of the build run under Wine; scripts/wine_env.sh sets it up.
set -eu
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
. scripts/wine_env.sh
# The dependencies build with lower priority: the machine is shared.
prefixes="$(nice -n 10 sh scripts/windows_deps.sh | tail -n 1)"
linux_exe=""
[ -x build/sanitize_databases ] && linux_exe="$(pwd)/build/sanitize_databases"
cmake -S . -B build-win64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" -DWIN64_DEPS_PREFIXES="$prefixes" \
  -DBUILD_BENCHMARKS=OFF -DLINUX_EXECUTABLE="$linux_exe" >/dev/null
cmake --build build-win64
