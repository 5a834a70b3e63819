#!/bin/sh
# Benchmarks the tool against the least work any correct sanitizer must do. See bench/README.md.
#
#   sh bench/run.sh [N...]          table for each N (default: 100000 200000 400000)
#   sh bench/run.sh --memory [N] [OPTION...]
#                                   only the tool's peak RSS at N transfers (default 1000000),
#                                   run with the tool's OPTIONs (--scrub, say)
#   sh bench/run.sh --small         a 1000-transfer database with 5 unregistered tables
#   sh bench/run.sh --one-core ...  any of the above with everything pinned to one core
#   BEFORE=path/to/old/sanitize_databases sh bench/run.sh ...
#                                   also times that executable in every round, beside the tool
#
# For each N the database is generated once and cached under bench/work/. Then ROUNDS rounds
# (default 3) alternate: the tool, the tool with --no-audit (to show the audit's own share),
# the baseline (bench/baseline.sh), the crypto floor (bench_crypto_floor N). Wall time and peak
# RSS come from GNU time; the report shows medians.
# The tool runs with its standard error sent to /dev/null.
set -eu
# (The help text is the comment block above, lines 2 to 16.)

here="$(cd "$(dirname "$0")/.." && pwd)"
bench="$here/bench"
work="$bench/work"
rounds="${ROUNDS:-3}"

mode=table
tool_options=""
pin=""
if [ "${1:-}" = --one-core ]; then
  pin="taskset -c 0"
  shift
fi
case "${1:-}" in
  --memory)
    mode=memory; shift
    n=1000000
    case "${1:-}" in ''|-*) ;; *) n="$1"; shift ;; esac
    tool_options="$*"
    set -- "$n" ;;
  --small) mode=small; shift; set -- 1000 ;;
  -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[ "$#" -gt 0 ] || set -- 100000 200000 400000
for n in "$@"; do
  case "$n" in
    ''|*[!0-9]*) echo "bench/run.sh: not a number of transfers: '$n'" >&2; exit 2 ;;
  esac
done
case "$rounds" in
  ''|*[!0-9]*|0) echo "bench/run.sh: ROUNDS must be a positive number" >&2; exit 2 ;;
esac

# --- preparation ------------------------------------------------------------------------------
sh "$bench/setup.sh" >&2
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target sanitize_databases bench_crypto_floor >/dev/null
tool="$here/build/sanitize_databases"
before="${BEFORE:-}"
if [ -n "$before" ] && [ ! -x "$before" ]; then
  echo "bench/run.sh: BEFORE is not an executable: '$before'" >&2
  exit 2
fi
if [ -n "$pin" ] && ! command -v taskset >/dev/null 2>&1; then
  echo "bench/run.sh: --one-core needs taskset (package util-linux)" >&2
  exit 2
fi
floor="$here/build/bench/bench_crypto_floor"
mkdir -p "$work"

# database N UNKNOWN_TABLES: path of the cached database, generated when missing or older than
# its generator.
database() {
  db="$work/server-$1-u$2.db"
  if [ ! -f "$db" ] || [ -n "$(find "$bench/make_server_db.sh" -newer "$db")" ]; then
    echo "generating $db ..." >&2
    sh "$bench/make_server_db.sh" "$1" "$db" "$2"
  fi
  echo "$db"
}

# run_tool DB [EXECUTABLE [OPTION...]]: one timed run of the tool (or of EXECUTABLE, given as
# "" for the tool) in a fresh scratch folder; sets t_sec, t_kb and t_cpu (user + system seconds
# of all its threads).
run_tool() {
  db_path="$1"; shift
  executable="${1:-$tool}"; [ "$#" -eq 0 ] || shift
  scratch="$work/tool-run"
  rm -rf "$scratch"
  mkdir -p "$scratch/src"
  cp "$executable" "$scratch/sanitize_databases"
  ln -s "$db_path" "$scratch/src/data.db"
  if ! (cd "$scratch" && /usr/bin/time -f "%e %M %U %S" -o "$scratch/time" \
          $pin ./sanitize_databases "$@" src >/dev/null 2>/dev/null); then
    # Outside the measurement: run once more to show the error line.
    rm -rf "$scratch/sanitizer_output"
    (cd "$scratch" && ./sanitize_databases "$@" src >/dev/null 2>"$scratch/stderr") || true
    echo "bench/run.sh: the tool failed on $db_path:" >&2
    tail -n 1 "$scratch/stderr" >&2
    exit 1
  fi
  read -r t_sec t_kb t_user t_sys < "$scratch/time"
  t_cpu="$(awk -v u="$t_user" -v s="$t_sys" 'BEGIN { printf "%.2f", u + s }')"
}

# check_copy: the tool's copy of the last run passes PRAGMA integrity_check (not timed).
check_copy() {
  copy="$work/tool-run/sanitizer_output/data.sanitized0.db"
  result="$(sqlite3 "$copy" 'PRAGMA integrity_check;' 2>&1 || true)"
  if [ "$result" != ok ]; then
    echo "bench/run.sh: integrity check of $copy failed: $result" >&2
    exit 1
  fi
}

# run_baseline DB: one timed run of the baseline; sets b_sec.
run_baseline() {
  scratch="$work/baseline-run"
  rm -rf "$scratch"
  /usr/bin/time -f "%e %M" -o "$work/baseline-time" $pin sh "$bench/baseline.sh" "$1" "$scratch" >/dev/null
  read -r b_sec b_kb < "$work/baseline-time"
  : "$b_kb"
  rm -rf "$scratch"
}

# run_floor N: sets f_sec.
run_floor() {
  f_sec="$($pin "$floor" "$1" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')"
}

# median of the numbers on standard input.
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure N UNKNOWN_TABLES: the rounds for one database; sets m_tool, m_mb, m_base, m_floor.
measure() {
  db="$(database "$1" "$2")"
  : > "$work/tool.s"; : > "$work/tool.kb"; : > "$work/plain.s"; : > "$work/base.s"; : > "$work/floor.s"
  : > "$work/before.s"; : > "$work/before.kb"; : > "$work/tool.cpu"; : > "$work/before.cpu"
  r=1
  while [ "$r" -le "$rounds" ]; do
    echo "N=$1 round $r/$rounds ..." >&2
    run_tool "$db"
    [ "$r" -eq 1 ] && check_copy
    rm -rf "$work/tool-run"
    echo "$t_sec" >> "$work/tool.s"; echo "$t_kb" >> "$work/tool.kb"; echo "$t_cpu" >> "$work/tool.cpu"
    run_tool "$db" "" --no-audit
    rm -rf "$work/tool-run"
    echo "$t_sec" >> "$work/plain.s"
    if [ -n "$before" ]; then
      run_tool "$db" "$before"
      rm -rf "$work/tool-run"
      echo "$t_sec" >> "$work/before.s"; echo "$t_kb" >> "$work/before.kb"; echo "$t_cpu" >> "$work/before.cpu"
    fi
    run_baseline "$db"
    echo "$b_sec" >> "$work/base.s"
    run_floor "$1"
    echo "$f_sec" >> "$work/floor.s"
    r=$((r + 1))
  done
  m_tool="$(median < "$work/tool.s")"
  m_mb="$(median < "$work/tool.kb" | awk '{ printf "%.1f", $1 / 1024 }')"
  m_base="$(median < "$work/base.s")"
  m_floor="$(median < "$work/floor.s")"
  m_cpu="$(median < "$work/tool.cpu")"
  m_plain="$(median < "$work/plain.s")"
  m_before=0; m_before_mb=0; m_before_cpu=0
  if [ -n "$before" ]; then
    m_before="$(median < "$work/before.s")"
    m_before_cpu="$(median < "$work/before.cpu")"
    m_before_mb="$(median < "$work/before.kb" | awk '{ printf "%.1f", $1 / 1024 }')"
  fi
}

header() {
  echo "# $(nproc) cores, $(uname -m)${pin:+, pinned to one core ($pin)}; medians of $rounds rounds; tool stderr -> /dev/null"
  echo "# load average before the run: $load_before"
  printf '%9s %9s %11s %12s %9s %10s %22s %12s' N "tool s" "tool cpu s" "tool RSS MB" "base s" "crypto s" \
    "tool/(base+crypto)" "audit share"
  [ -z "$before" ] || printf ' %9s %11s %14s %12s' "before s" "before cpu" "before RSS MB" "tool/before"
  echo
}
row() {
  awk -v n="$1" -v t="$m_tool" -v c="$m_cpu" -v mb="$m_mb" -v b="$m_base" -v f="$m_floor" \
      -v o="$m_before" -v oc="$m_before_cpu" -v omb="$m_before_mb" -v with_before="${before:+1}" \
      -v p="$m_plain" 'BEGIN {
    d = b + f; ratio = (d > 0) ? sprintf("%.2f", t / d) : "n/a"
    share = (t > 0) ? sprintf("%.0f%%", 100 * (t - p) / t) : "n/a"
    printf "%9d %9.2f %11.2f %12.1f %9.2f %10.3f %22s %12s", n, t, c, mb, b, f, ratio, share
    if (with_before) printf " %9.2f %11.2f %14.1f %12s", o, oc, omb, (o > 0) ? sprintf("%.2f", t / o) : "n/a"
    printf "\n" }'
}
load_before="$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"

case "$mode" in
  memory)
    db="$(database "$1" 1)"
    # shellcheck disable=SC2086 # the options, one word each
    run_tool "$db" "" $tool_options
    check_copy
    rm -rf "$work/tool-run"
    awk -v n="$1" -v kb="$t_kb" -v s="$t_sec" -v o="${tool_options:+ $tool_options}" \
      'BEGIN { printf "tool%s peak RSS at N=%d: %.1f MB (wall %.2f s)\n", o, n, kb / 1024, s }'
    if [ -n "$before" ]; then
      # shellcheck disable=SC2086
      run_tool "$db" "$before" $tool_options
      rm -rf "$work/tool-run"
      awk -v n="$1" -v kb="$t_kb" -v s="$t_sec" -v o="${tool_options:+ $tool_options}" \
        'BEGIN { printf "before%s peak RSS at N=%d: %.1f MB (wall %.2f s)\n", o, n, kb / 1024, s }'
    fi
    ;;
  small)
    measure 1000 5
    echo "# --small: 1000 transfers, 5 unregistered tables"
    header
    row 1000
    ;;
  table)
    : > "$work/results"
    for n in "$@"; do
      measure "$n" 1
      echo "$n $m_tool $m_mb $m_base $m_floor $m_before $m_before_mb $m_cpu $m_before_cpu $m_plain" >> "$work/results"
    done
    header
    while read -r n m_tool m_mb m_base m_floor m_before m_before_mb m_cpu m_before_cpu m_plain; do
      row "$n"
    done < "$work/results"
    # Growth: tool(400000)/tool(100000) when both were measured, else last N over first N.
    awk 'NR == 1 { fn = $1; ft = $2 } { ln = $1; lt = $2; t[$1] = $2 }
      END {
        if ((100000 in t) && (400000 in t)) { fn = 100000; ft = t[100000]; ln = 400000; lt = t[400000] }
        if (ln == fn) exit
        printf "growth tool(%d)/tool(%d) = %s  (N grew %.1fx; linear growth gives the same figure)\n",
          ln, fn, (ft > 0) ? sprintf("%.2f", lt / ft) : "n/a", ln / fn
        if (bf[fn] > 0 && bl[ln] > 0)
          printf "growth before(%d)/before(%d) = %.2f\n", ln, fn, bl[ln] / bf[fn] }
      { bf[$1] = $6; bl[$1] = $6 }' "$work/results"
    ;;
esac
