#!/bin/sh
# Sets up, builds and runs the tool on the given folder.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
sh "$here/scripts/setup.sh"
sh "$here/scripts/build.sh"
exec "$here/build/sanitize_databases" "$@"
