#!/bin/sh
# Builds the libraries of the Windows executable from Debian's own source packages with the
# mingw-w64 cross compiler: SQLite, libsodium, OpenSSL, PCRE2, zlib, the part of ICU the tool
# uses, libpsl with Debian's public suffix list, libyaml, and GoogleTest (from
# /usr/src/googletest). CLI11 and RapidJSON are header-only and come from their Debian packages.
#
# Each library is built once into the cache, in a folder named after its source version, so a
# later run (or another checkout on the same machine) builds only what changed. The cache is
# WIN64_DEPS_CACHE, by default ~/.cache/sanitize_databases-win64. On success the last line
# of standard output is the list of prefixes, separated by semicolons, for the toolchain file.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${WIN64_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sanitize_databases-win64}"
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$cache/downloads"
export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"

say() { echo "windows_deps: $*" >&2; }

# Every version of a source package the apt sources offer, newest first.
source_versions() {
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '$3 ~ /Sources/ { gsub(/ /, "", $2); print $2 }' | sort -V -r -u
}

# Unpacks the newest source of package $1 whose files the mirror has into $2, with Debian's
# patches applied, and prints its version. A version that is built already is not fetched.
# Sets `version`, and `unpacked` to 1 when the source was unpacked.
fetch() {
  package="$1"
  name="$2"
  unpacked=0
  for version in $(source_versions "$package"); do
    if [ -f "$cache/$name-$version/.complete" ]; then
      return 0
    fi
    plain="${version#*:}"
    dsc="$cache/downloads/${package}_${plain}.dsc"
    if [ ! -f "$dsc" ]; then
      # A version listed by the index is sometimes missing from the mirror: try the next.
      (cd "$cache/downloads" && apt-get source -qq --download-only "$package=$version" >/dev/null 2>&1) || continue
    fi
    rm -rf "$work/$name"
    dpkg-source --no-check -x "$dsc" "$work/$name" >/dev/null
    unpacked=1
    return 0
  done
  say "no source of $package can be fetched (is there a deb-src entry? scripts/setup.sh adds one)"
  exit 1
}

work="$(mktemp -d "${TMPDIR:-/tmp}/win64-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefixes=""
add_prefix() { prefixes="${prefixes:+$prefixes;}$1"; }

# Compiles the source files named on standard input, $jobs at a time, with the compiler $1 and
# the flags $2, into the static library $3.
compile_archive() {
  objects="$work/objects-$(basename "$3" .a)"
  mkdir -p "$objects" "$(dirname "$3")"
  compiler="$1" flags="$2" objects="$objects" xargs -P "$jobs" -n 8 sh -c \
    'for f; do $compiler $flags -c "$f" -o "$objects/$(basename "${f%.*}").o" || exit 255; done' sh
  rm -f "$3"
  $AR rcs "$3" "$objects"/*.o
}

finish() {
  touch "$1/.complete"
  say "$(basename "$1") built in $(( $(date +%s) - started ))s"
}

# Builds the source package $1, unpacked into `src` ($work/$2), with the function $3 into its
# cache folder `prefix`, unless that version is there already; adds the folder to the list.
from_source() {
  fetch "$1" "$2"
  prefix="$cache/$2-$version"
  src="$work/$2"
  if [ "$unpacked" = 1 ]; then
    started=$(date +%s)
    "$3"
    finish "$prefix"
  fi
  add_prefix "$prefix"
}

toolchain="$here/cmake/mingw-w64-x86_64.cmake"
cmake_build() {
  # $1 source folder, $2 prefix, then options.
  source_dir="$1"
  install_dir="$2"
  shift 2
  cmake -S "$source_dir" -B "$work/build-$(basename "$install_dir")" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$install_dir" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work/build-$(basename "$install_dir")" >/dev/null
  cmake --install "$work/build-$(basename "$install_dir")" >/dev/null
}

# SQLite: the amalgamation is made from the full source (needs tclsh), then compiled with the
# options Debian's own library has, so that both builds read the same databases alike.
build_sqlite() {
  (cd "$src" && CC=gcc AR=ar RANLIB=ranlib ./configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
  sqlite_options="-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE=1
    -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION
    -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_ENABLE_MATH_FUNCTIONS"
  mkdir -p "$prefix/include"
  echo "$src/sqlite3.c" | compile_archive "$CC" "-O2 -fno-strict-aliasing $sqlite_options" "$prefix/lib/libsqlite3.a"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
}
from_source sqlite3 sqlite build_sqlite

# libsodium: its own configure script knows the cross compiler.
build_sodium() {
  # Debian's source has no generated configure script; its build makes one the same way.
  (cd "$src" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking >/dev/null && make -j"$jobs" >/dev/null && make install >/dev/null)
}
from_source libsodium sodium build_sodium

# OpenSSL: libcrypto and its headers only, without the algorithms and services the tool never
# calls (the command-line tool, TLS, engines, legacy ciphers), which halves the build.
build_openssl() {
  (cd "$src" && env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 no-shared no-tests no-engine \
     no-legacy no-module no-camellia no-aria no-sm2 no-sm3 no-sm4 no-idea no-seed no-mdc2 no-whirlpool no-rc2 \
     no-rc4 no-rc5 no-md4 no-cast no-bf no-srp no-ct no-ocsp no-ts no-comp no-ec2m no-siphash \
     --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >/dev/null &&
   make -j"$jobs" build_generated >/dev/null && make -j"$jobs" libcrypto.a >/dev/null)
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp "$src"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$src/libcrypto.a" "$prefix/lib/"
}
from_source openssl openssl build_openssl

# PCRE2: the 8-bit library with its just-in-time compiler, as Debian builds it.
build_pcre2() {
  cmake_build "$src" "$prefix" -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF
}
from_source pcre2 pcre2 build_pcre2

# ICU: the tool calls only the common library's case mapping and UTF conversions, whose tables
# are compiled into the library itself. So the common library is compiled on its own, with
# ICU's stub in place of the data archive: no native build of ICU's data tools is needed, and
# the executable does not carry 30 MB of locale data it never reads.
build_icu() {
  src="$src/source"
  mkdir -p "$prefix/include/unicode"
  icu_flags="-O2 -std=c++17 -DU_STATIC_IMPLEMENTATION -DU_COMMON_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= -I$src/common"
  find "$src/common" -name '*.cpp' | compile_archive "$CXX" "$icu_flags" "$prefix/lib/libicuuc.a"
  echo "$src/stubdata/stubdata.cpp" | compile_archive "$CXX" "$icu_flags" "$prefix/lib/libicudata.a"
  cp "$src"/common/unicode/*.h "$prefix/include/unicode/"
}
from_source icu icu build_icu

# zlib: its library sources compiled as they are; its build scripts would make the shared
# library, the examples and the tests too.
build_zlib() {
  mkdir -p "$prefix/include"
  for name in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees \
              trees uncompr zutil; do
    echo "$src/$name.c"
  done | compile_archive "$CC" -O2 "$prefix/lib/libz.a"
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
}
from_source zlib zlib build_zlib

# libpsl: its two source files, with the public suffix list of Debian's publicsuffix package
# built in (Debian's own libpsl has that list built in too, so both builds know the same
# suffixes). No IDNA library: the tool looks up host names in ASCII only.
build_psl() {
  mkdir -p "$prefix/include" "$prefix/lib" "$work/psl"
  python3 "$src/src/psl-make-dafsa" --output-format=cxx+ /usr/share/publicsuffix/public_suffix_list.dat \
    "$work/psl/suffixes_dafsa.h"
  psl_version="$(cat "$src/version.txt" 2>/dev/null || echo "${version%%-*}")"
  sed -e "s/@LIBPSL_VERSION@/$psl_version/" -e 's/@LIBPSL_VERSION_[A-Z]*@/0/' "$src/include/libpsl.h.in" \
    > "$prefix/include/libpsl.h"
  printf '#define ENABLE_BUILTIN 1\n#define PACKAGE_VERSION "%s"\n' "$psl_version" > "$work/psl/config.h"
  printf '%s\n' "$src/src/psl.c" "$src/src/lookup_string_in_fixed_set.c" |
    compile_archive "$CC" "-O2 -DHAVE_CONFIG_H -DBUILDING_PSL -DPSL_STATIC -I$work/psl -I$prefix/include" \
      "$prefix/lib/libpsl.a"
}
from_source libpsl "psl-list$(dpkg-query -W -f='${Version}' publicsuffix)" build_psl

# libyaml: its eight library sources compiled as they are, with the optimisation and the
# internal checks of Debian's build; its build scripts would make the tests and examples too.
# Its config.h holds only the upstream version, written from the template of its CMake build.
# A static libyaml is compiled, and used, with YAML_DECLARE_STATIC (cmake/windows.cmake has it
# for the tool).
build_yaml() {
  mkdir -p "$prefix/include" "$work/yaml"
  yaml_version="${version#*:}"
  yaml_version="${yaml_version%-*}"
  # shellcheck disable=SC2046
  set -- $(echo "$yaml_version" | tr . ' ')
  sed -e "s/@YAML_VERSION_MAJOR@/$1/" -e "s/@YAML_VERSION_MINOR@/$2/" -e "s/@YAML_VERSION_PATCH@/$3/" \
      -e "s/@YAML_VERSION_STRING@/$yaml_version/" "$src/cmake/config.h.in" > "$work/yaml/config.h"
  for name in api dumper emitter loader parser reader scanner writer; do
    echo "$src/src/$name.c"
  done | compile_archive "$CC" "-O2 -DHAVE_CONFIG_H -DYAML_DECLARE_STATIC -I$work/yaml -I$src/include" \
    "$prefix/lib/libyaml.a"
  cp "$src/include/yaml.h" "$prefix/include/"
}
from_source libyaml yaml build_yaml

# GoogleTest: the sources Debian ships with libgtest-dev; the tests use no mocks.
version="$(dpkg-query -W -f='${Version}' libgtest-dev)"
prefix="$cache/googletest-$version"
if [ ! -f "$prefix/.complete" ]; then
  started=$(date +%s)
  cmake_build /usr/src/googletest "$prefix" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  finish "$prefix"
fi
add_prefix "$prefix"

# CLI11 and RapidJSON: only their own folders of /usr/include, so that no Linux header can
# reach the Windows build.
version="$(dpkg-query -W -f='${Version}' libcli11-dev)-$(dpkg-query -W -f='${Version}' rapidjson-dev)"
prefix="$cache/headers-$version"
if [ ! -f "$prefix/.complete" ]; then
  started=$(date +%s)
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/CLI /usr/include/rapidjson "$prefix/include/"
  cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"
  finish "$prefix"
fi
add_prefix "$prefix"

echo "$prefixes"
