#!/bin/sh
# Installs every Debian package that building and testing the tool needs, and nothing when
# all of them are there already. Runs as root on a fresh Debian 12 machine (no sudo needed).
set -eu

packages="g++ make cmake ninja-build pkg-config ccache git ca-certificates
libsqlite3-dev libssl-dev libsodium-dev libpcre2-dev libcli11-dev rapidjson-dev libicu-dev zlib1g-dev
libpsl-dev publicsuffix libyaml-dev
libgtest-dev libgmock-dev sqlite3 openssl python3-jsonschema
scdoc dpkg-dev file lintian bsdutils clang-format clang-tidy"
# libpsl-dev and publicsuffix: the public suffix list, which tells a customer's domain from a
# public suffix (both builds use Debian's list); libyaml-dev: the event parser that reads the
# rules file with the line and column of every event; python3-jsonschema checks the run's
# report against doc/report.schema.json in the tests; scdoc makes the man page; dpkg-dev
# (dpkg-shlibdeps), file and lintian build and check the Debian package; bsdutils has
# script(1), the terminal of the progress test; clang-format and clang-tidy check the code in
# scripts/test.sh.
# The ThreadSanitizer runtime of scripts/test.sh (g++ brings it today; named so it stays).
packages="$packages libtsan2"
# The Windows round of scripts/test.sh: the cross compiler, Wine to run what it makes, tclsh
# for SQLite's amalgamation, autotools for libsodium's configure script, python3 for libpsl's
# suffix list, unzip for the package test; the libraries' sources come through
# apt-get source, for which a deb-src entry is added below.
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  packages="$packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 tcl unzip
    autoconf automake libtool python3"
fi
# The sanitizer rounds build SQLite's amalgamation from its source package (tclsh makes it);
# valgrind checks the real executable in the normal round.
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  packages="$packages tcl"
fi
packages="$packages valgrind"
# Callers that need more (the benchmark) name it here.
packages="$packages ${EXTRA_PACKAGES:-}"

# Sources of the same suites as the binary packages (apt-get source), once.
need_update=0
if { [ "${SKIP_WINDOWS:-0}" != 1 ] || [ "${SKIP_SANITIZERS:-0}" != 1 ]; } &&
   ! grep -Eqs '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: no deb-src entry in the apt sources (run this script as root to add one)" >&2
    exit 1
  fi
  list=/etc/apt/sources.list.d/sanitize-databases-src
  { [ -f /etc/apt/sources.list ] && sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list || true; } > "$list.list.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" && echo
  done > "$list.sources.new"
  mv "$list.list.new" "$list.list"
  mv "$list.sources.new" "$list.sources"
  echo "setup: added deb-src entries ($list.list, $list.sources)"
  need_update=1
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ "$need_update" = 1 ] && [ -z "$missing" ]; then
  apt-get update -qq
fi
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
