#!/bin/sh
# Installs every Debian package that building and testing the tool needs, and nothing when
# all of them are there already. Runs as root on a fresh Debian 12 machine (no sudo needed).
set -eu

packages="g++ make cmake ninja-build pkg-config ccache git ca-certificates
libsqlite3-dev libssl-dev libsodium-dev libpcre2-dev libcli11-dev rapidjson-dev libicu-dev zlib1g-dev
libgtest-dev libgmock-dev sqlite3 openssl
scdoc dpkg-dev file lintian bsdutils clang-format clang-tidy"
# scdoc makes the man page; dpkg-dev (dpkg-shlibdeps), file and lintian build and check the
# Debian package; bsdutils has script(1), the terminal of the progress test; clang-format and
# clang-tidy check the code in scripts/test.sh.
# The ThreadSanitizer runtime of scripts/test.sh (g++ brings it today; named so it stays).
packages="$packages libtsan2"
# Callers that need more (the benchmark) name it here.
packages="$packages ${EXTRA_PACKAGES:-}"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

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
