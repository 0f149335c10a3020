#!/usr/bin/env bash
# What --timing, --trace and --record cost the frames they observe, on the
# shipped program, side by side with the untimed run.
#
# Per-frame cost by the delta method on the run phase: (E(N2) - E(N1)) /
# (N2 - N1), E = the run's own elapsed time from its "run summary" line, so
# start-up and the outputs written after the run (printout, trace file, CSV)
# cancel or stay out; what the observers cost while frames run stays in.
# Rows of one graph interleave, repetitions interleave, medians are shown.
#
# Usage (from the repository root):
#   bench/telemetry/observer_cost.sh GRAPH TASKS_PER_FRAME [GRAPH TASKS_PER_FRAME]...
#   bench/telemetry/observer_cost.sh --rss GRAPH FRAMES...
#
# Environment: BUILD=build, N1=500, N2=5000 (frames; the trace covers N2),
# REPS=5, OPTS="" (extra options for every run, e.g. "--custom").
#
# --rss: peak RSS (KB) of an untimed, a --timing and a --record run for each
# frame count, to see whether memory grows with frames, and what a record row
# holds (peak RSS above the untimed run over the rows written); the --record
# run only up to RECORD_MAX frames (default 10000: its rows are kept).
set -euo pipefail

BUILD=${BUILD:-build}
N1=${N1:-500}
N2=${N2:-5000}
REPS=${REPS:-5}
OPTS=${OPTS:-}
RECORD_MAX=${RECORD_MAX:-10000}
bin=$(realpath "$BUILD/core/varek-core")
lib=$(realpath "$BUILD/bridge/libvarek_bridge.so")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Run-phase elapsed ns of one run: $1 graph, $2 frames, then options.
elapsed() {
  local graph n
  graph=$(realpath "$1")
  n=$2
  shift 2
  local -a extra
  read -r -a extra <<<"$OPTS"
  # In the temporary directory: --record writes its CSV to the working directory.
  (cd "$tmp" && "$bin" --json "$graph" --dylib "$lib" --workers 1 --slots 1 --max-frames "$n" --output "$tmp/out.txt" \
    "${extra[@]}" "$@" 2>"$tmp/err.txt") || { tail -3 "$tmp/err.txt" >&2; exit 1; }
  # elapsed_ms has whole milliseconds: use frames / frames_per_s for more digits.
  grep -o 'run summary frames=[0-9]* elapsed_ms=[0-9]* frames_per_s=[0-9]*' "$tmp/out.txt" |
    awk -F'[ =]' '{ printf "%.0f\n", $4 / $8 * 1e9 }'
}

if [ "${1:-}" = "--rss" ]; then
  shift
  graph=$(realpath "$1")
  shift
  echo "| frames | untimed KB | --timing KB | --record KB | record rows | B/row above untimed |"
  echo "|---:|---:|---:|---:|---:|---:|"
  for n in "$@"; do
    run=("$bin" --json "$graph" --dylib "$lib" --workers 1 --slots 1 --max-frames "$n" --output "$tmp/out.txt")
    a=$(cd "$tmp" && /usr/bin/time -f %M "${run[@]}" 2>&1 >/dev/null | tail -1)
    b=$(cd "$tmp" && /usr/bin/time -f %M "${run[@]}" --timing "$tmp/t.txt" 2>&1 >/dev/null | tail -1)
    if [ "$n" -gt "$RECORD_MAX" ]; then
      echo "| $n | $a | $b | – | – | – |"
      continue
    fi
    c=$(cd "$tmp" && /usr/bin/time -f %M "${run[@]}" --record 2>&1 >/dev/null | tail -1)
    rows=$(($(wc -l <"$tmp/scheduler_record.csv") - 1))
    rm -f "$tmp/scheduler_record.csv"
    echo "| $n | $a | $b | $c | $rows | $(awk -v a="$a" -v c="$c" -v r="$rows" 'BEGIN { printf "%.1f", (c - a) * 1024 / r }') |"
  done
  exit 0
fi

names=(untimed timing trace record)
echo "N1 = $N1, N2 = $N2, $REPS repetitions, options: ${OPTS:-none}"
echo
echo "| graph | observer | µs/frame | × untimed | ns/task above untimed |"
echo "|---|---|---:|---:|---:|"
while [ $# -ge 2 ]; do
  graph=$1 tasks=$2
  shift 2
  for rep in $(seq "$REPS"); do
    for k in 0 1 2 3; do
      case $k in
        0) o=() ;;
        1) o=(--timing "$tmp/t.txt") ;;
        2) o=(--trace "$tmp/trace.json" --trace-frames "$N2") ;;
        3) o=(--record) ;;
      esac
      a=$(elapsed "$graph" "$N1" "${o[@]}")
      b=$(elapsed "$graph" "$N2" "${o[@]}")
      echo $(((b - a) / (N2 - N1))) >>"$tmp/d.$k"
      rm -f "$tmp"/*.csv
    done
  done
  base=$(median <"$tmp/d.0")
  for k in 0 1 2 3; do
    d=$(median <"$tmp/d.$k")
    awk -v g="$graph" -v n="${names[$k]}" -v d="$d" -v b="$base" -v t="$tasks" \
      'BEGIN { printf "| %s | %s | %.1f | %.2f | %.1f |\n", g, n, d / 1e3, d / b, (d - b) / t }'
  done
  rm -f "$tmp"/d.*
done
