#!/bin/sh
# The Debian package as a user gets it: cpack builds it from the build folder; its name,
# contents and Depends are checked with dpkg-deb; the unpacked executable sanitizes the
# sample database into a folder of its own; lintian finds no error in it.
#   sh tests/packaging/test_deb.sh <build folder> <source folder>
set -eu
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi

version="$("$build/sanitize_databases" --version | sed -n 's/^sanitize_databases //p')"
[ -n "$version" ] || fail "no version from the built executable"
deb="$work/pack/sanitize-databases_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/pack")"

# Contents: the executable, the compressed man page and changelog, the copyright, the README
# and the report's schema.
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/sanitize_databases ./usr/share/man/man1/sanitize_databases.1.gz \
         ./usr/share/doc/sanitize-databases/copyright ./usr/share/doc/sanitize-databases/changelog.gz \
         ./usr/share/doc/sanitize-databases/README.md ./usr/share/doc/sanitize-databases/report.schema.json; do
  grep -q " $f\$" "$work/contents" || fail "$f is not in the package:
$(cat "$work/contents")"
done
if grep -q "/usr/local" "$work/contents"; then fail "the package installs below /usr/local"; fi

# Depends: worked out from the libraries the executable links. Expected is the package that
# holds each library the executable needs directly, on the machine that built it, whatever
# the release names them.
depends="$(dpkg-deb -f "$deb" Depends)"
depended_on="$(echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/[ :].*//')"
needed="$(objdump -p "$build/sanitize_databases" | awk '$1 == "NEEDED" { print $2 }')"
[ -n "$needed" ] || fail "objdump lists no library that the executable needs"
ldd "$build/sanitize_databases" >"$work/ldd"
for library in $needed; do
  path="$(awk -v name="$library" '$1 == name && $3 ~ /^\// { print $3 }' "$work/ldd")"
  [ -n "$path" ] || fail "ldd does not find $library:
$(cat "$work/ldd")"
  package=""
  # dpkg knows a library under the path its package installed, with or without /usr.
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    package="$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1)"
    [ -z "$package" ] || break
  done
  [ -n "$package" ] || fail "no installed package holds $path ($library)"
  echo "$depended_on" | grep -qx "$package" || fail "Depends lacks $package (for $library): $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = sanitize-databases ] || fail "wrong package name"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

# The unpacked tool works on the sample folder, writing only where it is told.
dpkg-deb -x "$deb" "$work/root"
tool="$work/root/usr/bin/sanitize_databases"
file "$tool" | grep -q ", stripped" || fail "the executable is not stripped: $(file "$tool")"
[ "$("$tool" --version)" = "sanitize_databases $version" ] || fail "--version: $("$tool" --version)"
zcat "$work/root/usr/share/man/man1/sanitize_databases.1.gz" | grep -q '^\.TH "sanitize_databases" "1"' \
  || fail "the man page has no title line"
mkdir -p "$work/sample"
sqlite3 "$work/sample/data.db" <"$source/examples/sample_server.sql"
"$tool" --output-dir "$work/out" "$work/sample" 2>"$work/run.log" || { cat "$work/run.log" >&2; fail "the packed tool failed"; }
[ "$(sqlite3 "$work/out/data.sanitized0.db" 'PRAGMA integrity_check')" = ok ] || fail "the copy is not sound"
[ -f "$work/out/transfers_info.json" ] || fail "no transfers_info.json"
[ -f "$work/out/output.log" ] || fail "no output.log"
[ ! -e "$work/root/usr/bin/sanitizer_output" ] || fail "the tool wrote beside itself despite --output-dir"

# lintian: no error (warnings and notes are listed for the reader).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi
echo "package $(basename "$deb") checked"
