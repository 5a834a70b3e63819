# Sourced by the scripts that run Windows programs: a Wine prefix of the project's own in the
# dependency cache (made once, on first use), quiet, and without the prompts to install
# Mono or Gecko, which no program here needs.
WIN64_DEPS_CACHE="${WIN64_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sanitize_databases-win64}"
export WIN64_DEPS_CACHE
export WINEPREFIX="${WINEPREFIX:-$WIN64_DEPS_CACHE/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WIN64_DEPS_CACHE"
