#!/bin/sh
# Installs what the benchmark needs on top of what building the tool needs: GNU time measures
# wall time and peak memory, the sqlite3 shell builds the databases and runs the baseline, awk
# does the arithmetic of the report. Runs as root on Debian 12; does nothing when all are there.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
EXTRA_PACKAGES="time sqlite3 mawk coreutils" sh "$here/scripts/setup.sh"
