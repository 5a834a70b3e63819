#!/bin/sh
# One server's folder: a data.db and a history.db of N transfers each (default 1000000), with
# folder ids and secrets of their own, worked on together (each copy is searched for what the
# rules of both replaced). Prints one line per run: the tool's wall time, CPU time and peak
# memory for the whole folder, with the leak audit as by default and with --scrub.
#
#   sh bench/server_folder.sh [N...]
#   BEFORE=path/to/old/sanitize_databases sh bench/server_folder.sh ...
#                          also runs that executable, beside the tool, on each folder
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/bench/work"
sh "$here/bench/setup.sh" >/dev/null
[ -x "$here/build/sanitize_databases" ] || sh "$here/scripts/build.sh" >/dev/null
before="${BEFORE:-}"
if [ -n "$before" ] && [ ! -x "$before" ]; then
  echo "bench/server_folder.sh: BEFORE is not an executable: '$before'" >&2
  exit 2
fi
mkdir -p "$work"
[ "$#" -gt 0 ] || set -- 1000000
for n in "$@"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench/server_folder.sh: not a number of transfers: '$n'" >&2; exit 2 ;;
  esac
  folder="$work/server_folder_$n"
  if [ ! -f "$folder/source/history.db" ]; then
    rm -rf "$folder"
    mkdir -p "$folder/source"
    sh "$here/bench/make_server_db.sh" "$n" "$folder/source/data.db" >/dev/null
    sh "$here/bench/make_server_db.sh" "$n" "$folder/source/history.db.part" >/dev/null
    # The generator is deterministic: the history gets folders and secrets of its own.
    sqlite3 "$folder/source/history.db.part" \
      "UPDATE transfers SET folderid = lower(hex(randomblob(32))), rw_secret = upper(hex(randomblob(16))),
       ro_secret = upper(hex(randomblob(16)));"
    mv "$folder/source/history.db.part" "$folder/source/history.db"
  fi
  echo "a server's folder: data.db and history.db of $n transfers each"
  for executable in "$here/build/sanitize_databases" ${before:+"$before"}; do
    for option in --no-progress --scrub; do
      rm -rf "$folder/out"
      /usr/bin/time -f '%e %U %S %M' -o "$folder/time" "$executable" -o "$folder/out" "$folder/source" $option \
        2>/dev/null || { echo "bench/server_folder.sh: $executable failed on $n transfers ($option)" >&2; exit 1; }
      read -r seconds user system kilobytes <"$folder/time"
      cpu=$(echo "$user $system" | awk '{ printf "%.2f", $1 + $2 }')
      label=default
      [ "$option" = --scrub ] && label=--scrub
      who=tool
      [ "$executable" = "$here/build/sanitize_databases" ] || who=before
      echo "  $who, $label: $seconds s ($cpu s CPU), peak RSS $((kilobytes / 1024)) MB"
    done
  done
  rm -rf "$folder/out"
done
