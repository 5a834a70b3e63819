#!/bin/sh
# Makes SQLite's amalgamation (sqlite3.c and sqlite3.h) from Debian's own source package, the
# source of the system's libsqlite3, and prints the folder that holds it. The sanitizer builds
# compile it with their own instrumentation in place of the system's library, so that an
# error of the tool's inside SQLite (a freed connection used again, say) is seen where it
# happens. Made once per source version into SQLITE_AMALGAMATION_CACHE (by default
# ~/.cache/sanitize_databases-sqlite); needs tclsh and a deb-src entry (scripts/setup.sh).
set -eu
cache="${SQLITE_AMALGAMATION_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sanitize_databases-sqlite}"
downloads="$cache/downloads"
. "$(dirname "$0")/debian_source.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/sqlite-amalgamation.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for version in $(source_versions sqlite3); do
  folder="$cache/sqlite3-$version"
  if [ -f "$folder/.complete" ]; then
    echo "$folder"
    exit 0
  fi
  unpack_source sqlite3 "$version" "$work/sqlite" || continue
  (cd "$work/sqlite" && ./configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
  mkdir -p "$folder"
  cp "$work/sqlite/sqlite3.c" "$work/sqlite/sqlite3.h" "$folder/"
  touch "$folder/.complete"
  echo "$folder"
  exit 0
done
echo "sqlite_amalgamation: no source of sqlite3 can be fetched (is there a deb-src entry? scripts/setup.sh adds one)" >&2
exit 1
