#!/bin/sh
# The Windows zip package: made by CPack, holds the executable, the README, the report's
# schema and the copyright, and unpacked anywhere it runs the sample with its output beside
# itself.
#   test_zip.sh <build dir> <source dir> <wine> <version>
set -eu
build="$1"; project="$2"; wine="$3"; version="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
name="sanitize_databases-$version-win64"
(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
zip="$work/package/$name.zip"
[ -f "$zip" ] || { echo "no $name.zip made" >&2; ls "$work/package" >&2; exit 1; }
unzip -q "$zip" -d "$work/unpacked"
for f in sanitize_databases.exe README.md report.schema.json copyright; do
  [ -f "$work/unpacked/$name/$f" ] || { echo "$f missing from the package" >&2; unzip -l "$zip" >&2; exit 1; }
done
mkdir -p "$work/source/site"
sqlite3 "$work/source/site/data.db" < "$project/examples/sample_server.sql"
(cd "$work" && "$wine" "$work/unpacked/$name/sanitize_databases.exe" --no-progress source > run.out 2>&1) ||
  { cat "$work/run.out"; exit 1; }
out="$work/unpacked/$name/sanitizer_output"
[ "$(sqlite3 "$out/site/data.sanitized0.db" 'PRAGMA integrity_check')" = ok ] ||
  { echo "no sound copy beside the unpacked executable" >&2; cat "$work/run.out"; exit 1; }
[ -f "$out/site/transfers_info.json" ] && [ -s "$out/output.log" ]
"$wine" "$work/unpacked/$name/sanitize_databases.exe" --version | grep -q "^sanitize_databases $version"
echo "$name.zip: $(unzip -l "$zip" | tail -1)"
