#!/bin/sh
# One text cell of M megabytes (default 1 2 4 8) in a table without a rule, with a replaced API
# token planted every 1500 words in turn percent-encoded, JSON-escaped, base64-encoded and as
# HTML references, as a log or a note that a server keeps grows. Prints one line per size: the
# tool's wall time, CPU time and peak memory for the whole run, with the leak audit (as by
# default) and with --scrub. The time of a cell must grow with its size, not faster.
#
#   sh bench/large_cell.sh [M...]
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
sh "$here/bench/setup.sh" >/dev/null
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
mkdir -p "$work"
[ "$#" -gt 0 ] || set -- 1 2 4 8
token=LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ
every=1500
for mb in "$@"; do
  case "$mb" in
    ''|*[!0-9]*) echo "bench/large_cell.sh: not a number of megabytes: '$mb'" >&2; exit 2 ;;
  esac
  folder="$work/large_cell_$mb"
  rm -rf "$folder"
  mkdir -p "$folder/source"
  words=$((mb * 1024 * 1024 / 6))
  sqlite3 "$folder/source/data.db" <<SQL
CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);
CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);
INSERT INTO api_tokens VALUES (1, 'ci', '$token');
CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $words)
INSERT INTO notes SELECT 1, group_concat(CASE i % ($every * 4)
    WHEN 0 THEN 'q=' || replace('$token', 'N0', 'N%30')
    WHEN $every THEN 'x' || replace('$token', 'LEAKED', '\\u004cEAKED')
    WHEN $((every * 2)) THEN 'TEVBS0VEQVBJVE9LRU4wMTIzNDU2Nzg5QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo='
    WHEN $((every * 3)) THEN 'a' || replace('$token', 'LEAKED', '&#76;EAKED')
    ELSE 'words' END, ' ') FROM n;
SQL
  cp "$here/build/sanitize_databases" "$folder/"
  for option in --no-progress --scrub; do
    rm -rf "$folder/sanitizer_output"
    /usr/bin/time -f '%e %U %S %M' -o "$folder/time" "$folder/sanitize_databases" "$folder/source" $option \
      2>/dev/null || { echo "bench/large_cell.sh: the tool failed on a cell of $mb MB ($option)" >&2; exit 1; }
    read -r seconds user system kilobytes <"$folder/time"
    cpu=$(echo "$user $system" | awk '{ printf "%.2f", $1 + $2 }')
    label=default
    [ "$option" = --scrub ] && label=--scrub
    echo "one cell of $mb MB, $label: $seconds s ($cpu s CPU), peak RSS $((kilobytes / 1024)) MB"
  done
done
