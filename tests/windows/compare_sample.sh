#!/bin/sh
# The sample server database through the Windows executable (under Wine) and through the
# Linux one: both copies have the same tables, schema and row counts, and each table has the
# same columns changed against the source.
#   compare_sample.sh <wine> <sanitize_databases.exe> <Linux sanitize_databases> <source dir>
set -eu
wine="$1"; windows_exe="$2"; linux_exe="$3"; project="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source" "$work/windows" "$work/linux"
sqlite3 "$work/source/data.db" < "$project/examples/sample_server.sql"
cp "$windows_exe" "$work/windows/sanitize_databases.exe"
cp "$linux_exe" "$work/linux/sanitize_databases"
"$wine" "$work/windows/sanitize_databases.exe" --no-progress "$work/source" > "$work/windows.out" 2>&1 ||
  { cat "$work/windows.out"; exit 1; }
"$work/linux/sanitize_databases" --no-progress "$work/source" > "$work/linux.out" 2>&1 ||
  { cat "$work/linux.out"; exit 1; }

# Per table: its schema, its row count, and which columns differ from the source in any row
# (rows matched by their row id).
describe() {
  copy="$1"
  sqlite3 "$copy" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name" | while read -r table; do
    echo "table $table"
    sqlite3 "$copy" "SELECT sql FROM sqlite_master WHERE name = '$table'"
    echo "rows $(sqlite3 "$copy" "SELECT count(*) FROM \"$table\"")"
    sqlite3 "$copy" "SELECT name FROM pragma_table_info('$table')" | while read -r column; do
      changed="$(sqlite3 "$copy" "ATTACH '$work/source/data.db' AS source;
        SELECT count(*) FROM \"$table\" AS c JOIN source.\"$table\" AS s ON c.rowid = s.rowid
        WHERE c.\"$column\" IS NOT s.\"$column\"" 2>/dev/null || echo "?")"
      [ "$changed" = 0 ] || echo "changed $column"
    done
  done
}
describe "$work/windows/sanitizer_output/data.sanitized0.db" > "$work/windows.txt"
describe "$work/linux/sanitizer_output/data.sanitized0.db" > "$work/linux.txt"
if ! diff -u "$work/linux.txt" "$work/windows.txt"; then
  echo "the Windows copy differs from the Linux copy in the lines above" >&2
  exit 1
fi
grep -c '^changed ' "$work/windows.txt" | sed 's/^/columns changed in both copies: /'
[ "$(grep -c '^changed ' "$work/windows.txt")" -gt 0 ] || { echo "no column was changed" >&2; exit 1; }
