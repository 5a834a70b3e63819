#!/bin/sh
# Builds the sample server database examples/sample_server.sql as <folder>/data.db.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-$here/examples/sample}"
mkdir -p "$folder"
rm -f "$folder/data.db"
sqlite3 "$folder/data.db" < "$here/examples/sample_server.sql"
echo "sample database written to $folder/data.db"
