# Sourced by the scripts that build a library from Debian's own source package. The caller
# sets `downloads`, the folder that keeps the downloaded source packages between runs.

# Every version of a source package the apt sources offer, newest first.
source_versions() {
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '$3 ~ /Sources/ { gsub(/ /, "", $2); print $2 }' | sort -V -r -u
}

# unpack_source PACKAGE VERSION FOLDER: unpacks that version of the source package, with
# Debian's patches applied, into FOLDER (replaced). Its files are downloaded once. Fails when
# the mirror lacks the version, which the index sometimes lists all the same.
unpack_source() {
  mkdir -p "$downloads"
  dsc="$downloads/${1}_${2#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    (cd "$downloads" && apt-get source -qq --download-only "$1=$2" >/dev/null 2>&1) || return 1
  fi
  rm -rf "$3"
  dpkg-source --no-check -x "$dsc" "$3" >/dev/null
}
