#!/bin/sh
# The Windows zip package: made by CPack, holds the executable, a README for Windows users
# and the copyright (text files with CR LF line ends) and the report's schema, and unpacked
# anywhere it runs the sample with its output beside itself.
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
for f in sanitize_databases.exe README.txt report.schema.json copyright.txt rules.example.yaml; do
  [ -f "$work/unpacked/$name/$f" ] || { echo "$f missing from the package" >&2; unzip -l "$zip" >&2; exit 1; }
done
# The texts are for Windows users: every line ends in CR LF, and the README speaks of Windows.
for f in README.txt copyright.txt rules.example.yaml; do
  lines="$(wc -l < "$work/unpacked/$name/$f")"
  crlf="$(grep -c "$(printf '\r')\$" "$work/unpacked/$name/$f" || true)"
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] ||
    { echo "$f: $crlf of $lines lines end in CR LF" >&2; exit 1; }
done
readme="$work/unpacked/$name/README.txt"
head -n 1 "$readme" | grep -q "^sanitize_databases $version for Windows" ||
  { echo "README.txt does not begin with the tool, its version and Windows" >&2; exit 1; }
for text in '.\sanitize_databases.exe' 'Get-Content -Encoding UTF8' '--scrub --strict' 'Unblock' 'SmartScreen' \
            '130  stopped with Ctrl-C' '143  stopped with Ctrl-Break' '129  the console window was closed' \
            'sanitizer_output' 'output.log' '--write-rules rules.yaml' '--rules rules.yaml' 'rules.example.yaml'; do
  grep -qF -- "$text" "$readme" || { echo "README.txt does not say: $text" >&2; exit 1; }
done
if grep -qwE 'apt|apt-get|cmake|Debian' "$readme"; then
  echo "README.txt speaks of building on Debian" >&2; exit 1
fi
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
