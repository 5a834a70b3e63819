#!/bin/sh
# Settings that each need two new certificate pairs (RSA keys, long and uneven to make): N
# rows of app_config holding "peerCert" (default 20), with a transfers table whose rule runs
# first. Prints one line per N: the tool's wall time, CPU time and peak memory for the whole
# run, and the cores it may use; with every core at work the wall time is about the CPU time
# divided by the cores.
#
#   sh bench/certificate_pairs.sh [N...]
#   taskset -c 0 sh bench/certificate_pairs.sh     the same on one core
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
sh "$here/bench/setup.sh" >/dev/null
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
mkdir -p "$work"
[ "$#" -gt 0 ] || set -- 20
for n in "$@"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench/certificate_pairs.sh: not a number of rows: '$n'" >&2; exit 2 ;;
  esac
  folder="$work/certificate_pairs_$n"
  rm -rf "$folder"
  mkdir -p "$folder/source"
  sqlite3 "$folder/source/data.db" <<SQL
CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);
CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);
INSERT INTO job_runs VALUES (1, 'run');
INSERT INTO transfers VALUES (1, 1, 'folder', 'rw', 'ro');
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n)
INSERT INTO app_config SELECT i, '{"peerCert": "old", "peerCertPrivateKey": "old", "webCert": "old"}' FROM s;
SQL
  /usr/bin/time -f '%e %U %S %M' -o "$folder/time" "$here/build/sanitize_databases" "$folder/source" \
    --output-dir "$folder/out" 2>/dev/null || { echo "bench/certificate_pairs.sh: the tool failed" >&2; exit 1; }
  read -r wall user sys kb < "$folder/time"
  cpu=$(echo "$user $sys" | awk '{ printf "%.2f", $1 + $2 }')
  # nproc counts the cores of the affinity mask, as the tool does.
  echo "certificate_pairs rows=$n pairs=$((2 * n)) wall_s=$wall cpu_s=$cpu peak_rss_mb=$((kb / 1024)) cores=$(nproc)"
done
