#!/bin/sh
# Fails, naming them, when source files differ from the repository's .clang-format.
#   sh scripts/check_format.sh
set -eu
cd "$(dirname "$0")/.."
format="$(command -v clang-format-14 || command -v clang-format || true)"
[ -n "$format" ] || { echo "check_format: clang-format is not installed (package clang-format)" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
unformatted="$(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
                 'fuzz/*.cpp' 'fuzz/*.hpp' |
  xargs -P "$jobs" -n 8 sh -c 'for f; do "$0" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$format" |
  sort)"
if [ -n "$unformatted" ]; then
  echo "check_format: these files differ from .clang-format (run: $format -i <file>):" >&2
  echo "$unformatted" >&2
  exit 1
fi
echo "check_format: every source file follows .clang-format"
