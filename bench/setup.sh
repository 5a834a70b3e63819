#!/bin/sh
# Installs what the benchmark needs on top of what building the tool needs: first everything of
# scripts/setup.sh, then the Debian packages below when they are missing (GNU time measures wall
# time and peak memory; the sqlite3 shell builds the databases and runs the baseline; awk does
# the arithmetic of the report). Runs as root on Debian 12; does nothing when all are there.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
sh "$here/scripts/setup.sh"

packages="time sqlite3 mawk coreutils"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench/setup: missing packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  echo "bench/setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
