#!/usr/bin/env bash
# Per-frame cost of the whole program (varek-core as shipped), by the delta
# method: per-frame = (T(N1 + K frames) - T(N1 frames)) / K, so start-up,
# graph loading, thread start and teardown cancel; what grows with the
# frames (per-frame log lines, the run's printout) stays in.
#
# Usage (from the repository root):
#   bench/runtime/program_delta.sh [-o "OPTIONS"]... GRAPH...
#
#   -o "OPTIONS"  one option set, extra varek-core options for every run of
#                 a row (repeatable; default: one empty set), e.g.
#                 -o "" -o "--custom" -o "--custom --inline-continuation"
#   GRAPH         graph files, e.g. examples/chain.json examples/mimo.json
#
# Environment:
#   BUILD=build       build directory holding core/varek-core and
#                     bridge/libvarek_bridge.so
#   SLOTS="1"         slot counts, space-separated (--slots S per row)
#   N1=200 K=5000     frames of the short run, extra frames of the long one
#   REPS=5            repetitions; rows show medians
#   LOG=default       default: the program's default log level (VAREK_LOG
#                     unset); warn: VAREK_LOG=warn; both: a row for each
#
# Every run: varek-core --json G --dylib BUILD/bridge/libvarek_bridge.so
#   --workers 1 --slots S --max-frames N --output TMP/out.txt [OPTIONS],
# standard error to a file in the same temporary directory. Repetitions
# interleave: each repetition runs every row's short and long run before the
# next repetition starts, so drift in the machine's load hits every row.
# Prints a markdown table: median per-frame µs and frames/s, the spread of
# the per-frame figure over repetitions, and the median short-run time.
set -euo pipefail

BUILD=${BUILD:-build}
SLOTS=${SLOTS:-1}
N1=${N1:-200}
K=${K:-5000}
REPS=${REPS:-5}
LOG=${LOG:-default}

optsets=()
while getopts "o:h" flag; do
  case $flag in
    o) optsets+=("$OPTARG") ;;
    h) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
graphs=("$@")
[ ${#optsets[@]} -gt 0 ] || optsets=("")
if [ ${#graphs[@]} -eq 0 ]; then
  echo "usage: $0 [-o \"OPTIONS\"]... GRAPH...  (-h for details)" >&2
  exit 2
fi
case $LOG in
  default) logs=(default) ;;
  warn) logs=(warn) ;;
  both) logs=(default warn) ;;
  *) echo "LOG must be default, warn or both" >&2; exit 2 ;;
esac

bin=$BUILD/core/varek-core
lib=$BUILD/bridge/libvarek_bridge.so
for f in "$bin" "$lib" "${graphs[@]}"; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Wall time in ns of one run of $1 frames; row settings in the globals below.
run() {
  local n=$1 t0 t1 rc=0
  local -a extra
  read -r -a extra <<<"$opts"
  t0=$(date +%s%N)
  if [ "$log" = warn ]; then
    VAREK_LOG=warn "$bin" --json "$graph" --dylib "$lib" --workers 1 --slots "$slots" --max-frames "$n" \
      --output "$tmp/out.txt" "${extra[@]}" 2>"$tmp/err.txt" || rc=$?
  else
    env -u VAREK_LOG "$bin" --json "$graph" --dylib "$lib" --workers 1 --slots "$slots" --max-frames "$n" \
      --output "$tmp/out.txt" "${extra[@]}" 2>"$tmp/err.txt" || rc=$?
  fi
  t1=$(date +%s%N)
  if [ $rc -ne 0 ]; then
    echo "run failed (exit $rc): $graph --slots $slots --max-frames $n $opts" >&2
    tail -5 "$tmp/err.txt" >&2
    exit 1
  fi
  echo $((t1 - t0))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Rows: graph x slots x option set x log level; per-row results in files.
rows=()
for graph in "${graphs[@]}"; do
  for slots in $SLOTS; do
    for opts in "${optsets[@]}"; do
      for log in "${logs[@]}"; do rows+=("$graph|$slots|$opts|$log"); done
    done
  done
done

for rep in $(seq "$REPS"); do
  for i in "${!rows[@]}"; do
    IFS='|' read -r graph slots opts log <<<"${rows[$i]}"
    a=$(run "$N1")
    b=$(run $((N1 + K)))
    echo "$a" >>"$tmp/short.$i"
    echo "$(((b - a) / K))" >>"$tmp/delta.$i"
  done
  echo "repetition $rep/$REPS done" >&2
done

echo "N1 = $N1, K = $K, $REPS repetitions, build: $BUILD"
echo
echo "| graph | slots | options | log | µs/frame | frames/s | min–max µs/frame | T(N1) ms |"
echo "|---|---:|---|---|---:|---:|---:|---:|"
for i in "${!rows[@]}"; do
  IFS='|' read -r graph slots opts log <<<"${rows[$i]}"
  d=$(median <"$tmp/delta.$i")
  lo=$(sort -n "$tmp/delta.$i" | head -1)
  hi=$(sort -n "$tmp/delta.$i" | tail -1)
  s=$(median <"$tmp/short.$i")
  awk -v g="$graph" -v sl="$slots" -v o="${opts:-–}" -v l="$log" -v d="$d" -v lo="$lo" -v hi="$hi" -v s="$s" \
    'BEGIN { fps = d > 0 ? 1e9 / d : 0
             printf "| %s | %s | %s | %s | %.1f | %.0f | %.1f–%.1f | %.1f |\n", g, sl, o, l, d / 1e3, fps, lo / 1e3, hi / 1e3, s / 1e6 }'
done
