#!/bin/sh
# The executable's resources, read back with windres: the version information (file and
# product version, description, copyright) and the manifest carry the project's version.
#   check_version_resource.sh <windres> <executable> <version>
set -eu
windres="$1"; exe="$2"; version="$3"
rc="$("$windres" -i "$exe" -O rc)"
numbers="$(echo "$version" | sed 's/\./, /g'), 0"
fail() { echo "$1" >&2; echo "$rc" >&2; exit 1; }
for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            "VALUE \"ProductName\", \"sanitize_databases\"" "VALUE \"OriginalFilename\", \"sanitize_databases.exe\""; do
  echo "$rc" | grep -qF "$line" || fail "the version resource lacks: $line"
done
echo "$rc" | grep -q 'VALUE "FileDescription", "[^"]' || fail "the version resource has no description"
echo "$rc" | grep -q 'VALUE "LegalCopyright", "Copyright [0-9]' || fail "the version resource has no copyright"
echo "$rc" | grep -qF "name=\"\"sanitize_databases\"\" version=\"\"$version.0\"\"" ||
  fail "the manifest does not carry version $version.0"
echo "version resource and manifest: $version"
