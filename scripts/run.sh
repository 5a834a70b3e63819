#!/bin/sh
# Sets up, builds and runs the tool on the given folder.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
sh "$here/scripts/setup.sh"
# The tool alone: its tests are built by the test command.
sh "$here/scripts/build.sh" sanitize_databases
exec "$here/build/sanitize_databases" "$@"
