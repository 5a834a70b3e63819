#!/bin/sh
# Wall time of the tool on one api_tokens table of N rows for each way its id can be declared:
# the INTEGER PRIMARY KEY (rows handled while the scan runs), a text id without index and
# one with repeats (every row read first, then one update per row through its rowid).
#
#   sh bench/row_keys.sh [N...]     default: 100000 200000 400000
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
sh "$here/scripts/build.sh" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here/build/sanitize_databases" "$work/tool"
[ "$#" -gt 0 ] || set -- 100000 200000 400000
printf '%-8s %-28s %8s\n' rows "id" seconds
for n in "$@"; do
  for layout in "integer_pk:id INTEGER PRIMARY KEY" "text_unindexed:id TEXT" "text_repeats:id TEXT"; do
    name="${layout%%:*}"
    declaration="${layout#*:}"
    id_expression="i"
    [ "$name" = text_repeats ] && id_expression="i / 2"
    rm -rf "$work/src" "$work/sanitizer_output"
    mkdir -p "$work/src"
    sqlite3 "$work/src/data.db" "
      CREATE TABLE transfers (id INTEGER PRIMARY KEY, folderid TEXT, job_run_id INTEGER);
      CREATE TABLE api_tokens ($declaration, name TEXT, token TEXT);
      WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n)
      INSERT INTO api_tokens SELECT $id_expression, 'token ' || i, hex(randomblob(26)) FROM s;"
    start=$(date +%s.%N)
    "$work/tool" "$work/src" 2>/dev/null
    end=$(date +%s.%N)
    printf '%-8s %-28s %8.2f\n' "$n" "$declaration$( [ "$name" = text_repeats ] && echo ' (pairs)')" \
      "$(echo "$end - $start" | bc)"
  done
done
