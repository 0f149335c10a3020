#!/usr/bin/env bash
# Whole-program loopback ingest: runs varek-core on examples/network/udp_frames.json
# (8 packets of 1 KiB per frame, 2 ports) and sends it FRAMES frames at each rate
# with tools/trafficgen. A rate counts as lossless when the run completes every
# frame (a lost datagram leaves its frame unfinished) with no frame dropped.
#   [BUFFER_DEPTH=n] [SLOTS=n] [OPTIONS="..."] bench/network/program_rate.sh BUILD_DIR [FRAMES] [RATES...]
set -uo pipefail
build=${1:?build dir}
frames=${2:-2000}
shift 2 || shift $#
rates=("$@")
[[ ${#rates[@]} -eq 0 ]] && rates=(10000 20000 50000 100000 200000)
root=$(cd "$(dirname "$0")/../.." && pwd)
graph=$(mktemp)
port=$((40000 + RANDOM % 10000))
sed -e "s/\"start_port\": 47000/\"start_port\": $port/" -e "s/\"buffer_depth\": 4/\"buffer_depth\": ${BUFFER_DEPTH:-4}/" "$root/examples/network/udp_frames.json" >"$graph"
echo "| packets/s sent | Gbit/s | frames done | result |"
echo "|---|---|---|---|"
for rate in "${rates[@]}"; do
  log=$(mktemp)
  "$build/core/varek-core" --json "$graph" --dylib "$build/bridge/libvarek_bridge.so" --slots "${SLOTS:-8}" ${OPTIONS:-} \
      --max-frames "$frames" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do grep -q "bound UDP sockets" "$log" && break; sleep 0.05; done
  sent=$("$build/tools/trafficgen" --port "$port" --ports 2 --packet-size 1024 --frame-packets 8 \
      --frames "$frames" --rate "$rate")
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null; status=lost; else wait "$pid"; status=ok; fi
  done_frames=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -o 'completed=[0-9]*' | tail -1 | cut -d= -f2)
  grep -q "frame dropped" "$log" && status="frames dropped"
  pps=$(echo "$sent" | grep -o '[0-9]* packets/s' | cut -d' ' -f1)
  gbit=$(echo "$sent" | grep -o '[0-9.]* Gbit/s' | cut -d' ' -f1)
  echo "| $pps | $gbit | ${done_frames:-0}/$frames | $status |"
  rm -f "$log"
done
rm -f "$graph"
