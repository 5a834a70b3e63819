#!/bin/sh
# One profile whose known hosts list N distinct addresses (default 100000), as a server that
# collected every host its agents ever named leaves it: host names, host:port pairs, and IPv4
# addresses of which one is the prefix of another. Prints the size of the settings cell, then
# one line per run: the tool's wall time, CPU time and peak memory for the whole run on that
# database, with the leak audit as by default and with --scrub. About 3 900 000 addresses make
# a cell of 100 MB.
#
#   sh bench/large_profile.sh [N...]
#   OPTIONS="--threads 2" sh bench/large_profile.sh ...
#                          more options of the tool for every run
#   BEFORE=path/to/old/sanitize_databases sh bench/large_profile.sh ...
#                          also runs that executable, beside the tool, on each database
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
sh "$here/bench/setup.sh" >/dev/null
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
before="${BEFORE:-}"
if [ -n "$before" ] && [ ! -x "$before" ]; then
  echo "bench/large_profile.sh: BEFORE is not an executable: '$before'" >&2
  exit 2
fi
extra="${OPTIONS:-}"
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
  bytes=$(wc -c <"$folder/source/data.db")
  cell=$(sqlite3 "$folder/source/data.db" 'SELECT length(settings) FROM profiles')
  echo "one profile, $n addresses: a settings cell of $((cell / 1024 / 1024)) MB ($cell bytes), database of $((bytes / 1024)) KB"
  cp "$here/build/sanitize_databases" "$folder/"
  [ -z "$before" ] || cp "$before" "$folder/before_sanitize_databases"
  for executable in sanitize_databases ${before:+before_sanitize_databases}; do
    for option in --no-progress --scrub; do
      rm -rf "$folder/sanitizer_output"
      # shellcheck disable=SC2086 # the extra options are split into words on purpose
      /usr/bin/time -f '%e %U %S %M' -o "$folder/time" "$folder/$executable" "$folder/source" $option $extra \
        2>/dev/null || { echo "bench/large_profile.sh: $executable failed on $n addresses ($option)" >&2; exit 1; }
      read -r seconds user system kilobytes <"$folder/time"
      cpu=$(echo "$user $system" | awk '{ printf "%.2f", $1 + $2 }')
      label=default
      [ "$option" = --scrub ] && label=--scrub
      who=tool
      [ "$executable" = sanitize_databases ] || who=before
      echo "  $who, $label: $seconds s ($cpu s CPU), peak RSS $((kilobytes / 1024)) MB"
    done
  done
done
