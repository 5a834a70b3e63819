#!/bin/sh
# N rows (default 100000 200000 400000) of error messages of 20 words each, with an external
# content FTS5 index over them (built anew after the rules) and a contentless one (whose terms
# are read back in order and searched). Prints one line per N: the seconds of the full-text
# passes (from the run's report), the tool's wall time and its peak memory. Both passes must
# grow with the rows, not faster.
#
#   sh bench/full_text.sh [N...]
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
mkdir -p "$work"
[ "$#" -gt 0 ] || set -- 100000 200000 400000
for n in "$@"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench/full_text.sh: not a number of rows: '$n'" >&2; exit 2 ;;
  esac
  folder="$work/full_text_$n"
  rm -rf "$folder"
  mkdir -p "$folder/source"
  sqlite3 "$folder/source/data.db" <<SQL
CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);
CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO api_tokens SELECT i, 'ci', 'apitoken' || hex(randomblob(16)) FROM n;
CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $n),
     w(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM w WHERE j < 20)
INSERT INTO errors SELECT i, (SELECT group_concat('w' || ((i * 7919 + j * 104729) % 5000), ' ') FROM w) FROM n;
CREATE VIRTUAL TABLE errors_index USING fts5(message, content='errors', content_rowid='id');
INSERT INTO errors_index(errors_index) VALUES('rebuild');
CREATE VIRTUAL TABLE errors_terms USING fts5(message, content='');
INSERT INTO errors_terms(rowid, message) SELECT id, message FROM errors;
SQL
  rm -rf "$folder/out"
  /usr/bin/time -f '%e %M' -o "$folder/time" "$here/build/sanitize_databases" --no-progress -o "$folder/out" \
    --report "$folder/report.json" "$folder/source" 2>/dev/null ||
    { echo "bench/full_text.sh: the tool failed on $n rows" >&2; exit 1; }
  read -r seconds kilobytes <"$folder/time"
  passes=$(python3 -c 'import json, sys
s = json.load(open(sys.argv[1]))["databases"][0]["seconds"]
print("rebuild %.2f s, terms %.2f s" % (s["full-text indexes"], s["full-text terms"]))' "$folder/report.json")
  echo "$n rows of 20 words: $passes; the whole run $seconds s, peak RSS $((kilobytes / 1024)) MB"
done
