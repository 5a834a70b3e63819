#!/bin/sh
# clang-tidy with the repository's .clang-tidy over every file of the compile database of
# <build folder> (default build) that lies in src/, tests/ or bench/, several at a time; fails
# on any finding and lists each once.
#   sh scripts/tidy.sh [build folder]
set -eu
cd "$(dirname "$0")/.."
build="${1:-build}"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
[ -n "$tidy" ] || { echo "tidy: clang-tidy is not installed (package clang-tidy)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
root="$(pwd)"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
start=$(date +%s)
status=0
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  grep -E "^$root/(src|tests|bench)/" | sort -u |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --warnings-as-errors='*' >"$report" 2>&1 || status=$?
seconds=$(( $(date +%s) - start ))
if [ "$status" != 0 ]; then
  # A finding in a header shows once per file that includes it.
  grep -E '(warning|error): ' "$report" | sort -u >&2 || cat "$report" >&2
  echo "tidy: findings above (${seconds} s)" >&2
  exit 1
fi
echo "tidy: no findings (${seconds} s)"
