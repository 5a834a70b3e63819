#!/bin/sh
# One profile whose known hosts list N distinct addresses (default 100000), as a server that
# collected every host its agents ever named leaves it: host names, host:port pairs, and IPv4
# addresses of which one is the prefix of another. Prints one line: the tool's wall time and
# CPU time and peak memory for the whole run on that database (leak audit on, as by default).
#
#   sh bench/large_profile.sh [N...]
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
sh "$here/bench/setup.sh" >/dev/null
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
mkdir -p "$work"
[ "$#" -gt 0 ] || set -- 100000
for n in "$@"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench/large_profile.sh: not a number of addresses: '$n'" >&2; exit 2 ;;
  esac
  folder="$work/large_profile_$n"
  rm -rf "$folder"
  mkdir -p "$folder/source"
  # Every third address is a host, every third a host:port, every third an IPv4 address;
  # 10.x.y.z is a prefix of 10.x.y.z0 and of 10.x.y.z:port elsewhere in the list.
  sqlite3 "$folder/source/data.db" <<SQL
CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT);
CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n),
hosts(list) AS (
  SELECT group_concat(CASE i % 3
           WHEN 0 THEN printf('fileserver-%d', i)
           WHEN 1 THEN printf('fileserver-%d.client-%d.example.com:%d', i - 1, i % 97, 3000 + i % 1000)
           ELSE printf('10.%d.%d.%d', i / 65536 % 256, i / 256 % 256, i % 256) END, ';')
  FROM s)
INSERT INTO profiles SELECT 1, 'all hosts',
  '{"settings": [{"name": "folder", "values": {"folder_defaults.known_hosts": "' || list || '"}}]}'
FROM hosts;
SQL
  cp "$here/build/sanitize_databases" "$folder/"
  /usr/bin/time -f '%e %U %S %M' -o "$folder/time" "$folder/sanitize_databases" "$folder/source" 2>/dev/null ||
    { echo "bench/large_profile.sh: the tool failed on $n addresses" >&2; exit 1; }
  read -r seconds user system kilobytes <"$folder/time"
  bytes=$(wc -c <"$folder/source/data.db")
  cpu=$(echo "$user $system" | awk '{ printf "%.2f", $1 + $2 }')
  echo "one profile, $n addresses ($((bytes / 1024)) KB database): $seconds s ($cpu s CPU), peak RSS $((kilobytes / 1024)) MB"
done
