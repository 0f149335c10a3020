#!/usr/bin/env bash
# Several hosts on one machine: N varek-core instances, each in its own
# network namespace, share one UDP frame stream and their results are merged.
#
#   scripts/shard_demo.sh [--ranks N] [--frames F] [--rate PACKETS_PER_S] [--every-host] [--build DIR] [--out DIR]
#
# - creates N namespaces joined by veth pairs to a bridge (10.99.0.1 .. N),
#   plus one for the sender (10.99.0.200); the bridge has no address and no
#   other port, so nothing leaves these namespaces;
# - starts one varek-core per namespace through mpirun (scripts/netns_rank.sh
#   enters the rank's namespace) with --shard auto;
# - sends F frames with the traffic generator, frame f to rank f mod N (or,
#   with --every-host, every frame to every rank);
# - merges the ranks' summaries (scripts/merge_runs.py) and checks that every
#   frame ran exactly once with no drop;
# - removes everything it created, also on failure or Ctrl-C.
#
# Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), iproute2 and openmpi-bin
# (scripts/setup.sh). Exit status: 0 done and checked, 1 the check failed,
# 77 namespaces cannot be created here (the reason on standard error).
set -euo pipefail

ranks=3
frames=30000
rate=10000
every_host=""
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
out=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --ranks) ranks=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --every-host) every_host=--every-host; shift ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "shard_demo: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if ! [[ $ranks =~ ^[0-9]+$ ]] || ((ranks < 1 || ranks > 100)); then
  echo "shard_demo: --ranks must be 1 .. 100" >&2
  exit 2
fi

core=$build/core/varek-core
bridge_lib=$build/bridge/libvarek_bridge.so
trafficgen=$build/tools/trafficgen
for f in "$core" "$bridge_lib" "$trafficgen"; do
  [[ -x $f || -f $f ]] || { echo "shard_demo: $f not built (cmake --build $build)" >&2; exit 2; }
done
command -v mpirun >/dev/null || { echo "shard_demo: mpirun not found (Debian package openmpi-bin)" >&2; exit 77; }
command -v ip >/dev/null || { echo "shard_demo: ip not found (Debian package iproute2)" >&2; exit 77; }

# Names unique to this run, short enough for interface names (15 bytes).
tag=vd$$
ns_prefix=${tag}ns
tx_ns=${tag}tx
br=${tag}br
subnet=10.99.0
port=47000
frame_packets=1

made_ns=()
mpirun_pid=""
tx_pid=""
keep_out=1
if [[ -z $out ]]; then
  out=$(mktemp -d /tmp/varek_shard_demo.XXXXXX)
  keep_out=0
fi
mkdir -p "$out"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [[ -n $tx_pid ]] && kill -TERM "$tx_pid" 2>/dev/null || true
  if [[ -n $mpirun_pid ]] && kill -0 "$mpirun_pid" 2>/dev/null; then
    kill -TERM "$mpirun_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$mpirun_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$mpirun_pid" 2>/dev/null || true
  fi
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ip link del "$br" 2>/dev/null || true
  if ((status != 0 && keep_out == 0)); then
    for f in "$out"/log-*.txt; do [[ -f $f ]] && { echo "--- $f (last lines)" >&2; tail -n 5 "$f" >&2; }; done
  fi
  ((keep_out)) || rm -rf "$out"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Namespace for `name` with address subnet.host on a veth to the bridge.
add_ns() {
  local name=$1 host=$2 idx=$3
  ip netns add "$name"
  made_ns+=("$name")
  ip link add "${tag}h$idx" type veth peer name "${tag}n$idx" netns "$name"
  ip link set "${tag}h$idx" master "$br" up
  ip -n "$name" addr add "$subnet.$host/24" dev "${tag}n$idx"
  ip -n "$name" link set "${tag}n$idx" up
  ip -n "$name" link set lo up
}

if ! ip link add "$br" type bridge 2>"$out/ip.err"; then
  echo "shard_demo: cannot create network devices here: $(cat "$out/ip.err")" >&2
  exit 77
fi
ip link set "$br" up
hosts=""
for ((k = 0; k < ranks; k++)); do
  if ! add_ns "$ns_prefix$k" $((k + 1)) "$k" 2>"$out/ip.err"; then
    echo "shard_demo: cannot create network namespaces here: $(cat "$out/ip.err")" >&2
    exit 77
  fi
  hosts+=${hosts:+,}$subnet.$((k + 1))
done
add_ns "$tx_ns" 200 tx

# One graph for every rank: each binds the port on its own namespace's address.
graph=$out/graph.json
cat >"$graph" <<JSON
{"nodes": [
  {"name": "body", "function": "packet_body",
   "args": [{"type": "\$res", "predecessor": {"name": "\$network", "indexes": "0"}}]},
  {"name": "sink", "function": "noop",
   "args": [{"type": "\$barrier", "predecessor": {"name": "body", "indexes": "0"}}]}],
 "network_config": {"socket_type": "udp", "address": "0.0.0.0", "start_port": $port, "num_sockets": 1,
  "packet_length": 64, "frame_packets": $frame_packets, "buffer_depth": 1024,
  "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
  "index_function": {"function": "packet_index", "args": []}}}
JSON

# Ranks: mpirun is the launcher; --bind-to none leaves the placement of
# threads to varek-core; --oversubscribe lets N ranks share a small machine.
export VAREK_NETNS_PREFIX=$ns_prefix OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 NO_COLOR=1
# odls_base_sigkill_timeout: on Ctrl-C, give the ranks 10 s (not 1) to drain
# and write their outputs before Open MPI kills them.
mpirun -n "$ranks" --oversubscribe --bind-to none --mca odls_base_sigkill_timeout 10 \
  -x VAREK_NETNS_PREFIX -x NO_COLOR \
  "$root/scripts/netns_rank.sh" "$core" --json "$graph" --dylib "$bridge_lib" --shard auto \
  --max-frames "$frames" --slots 8 --workers 1 --core-offset 0 --max-runtime 120 --no-progress \
  --summary-json "$out/sum-{rank}.json" --output "$out/log-{rank}.txt" &
mpirun_pid=$!

# Every rank listens before the first frame is sent (at most 60 s).
for ((k = 0; k < ranks; k++)); do
  for ((t = 0; t < 600; t++)); do
    grep -q "bound UDP sockets" "$out/log-$k.txt" 2>/dev/null && break
    kill -0 "$mpirun_pid" 2>/dev/null || { echo "shard_demo: mpirun ended early" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "bound UDP sockets" "$out/log-$k.txt" || { echo "shard_demo: rank $k did not start" >&2; exit 1; }
done

echo "shard_demo: $ranks ranks listening on $hosts:$port; sending $frames frames${every_host:+ to every host}"
# In the background, so that Ctrl-C reaches the trap at once (bash runs traps
# between commands, and `wait` returns on a signal).
ip netns exec "$tx_ns" "$trafficgen" --hosts "$hosts" --allow-private $every_host --port "$port" \
  --packet-size 64 --frame-packets "$frame_packets" --frames "$frames" --rate "$rate" --max-seconds 120 &
tx_pid=$!
wait "$tx_pid"
tx_pid=""

status=0
wait "$mpirun_pid" || status=$?
mpirun_pid=""
if ((status != 0)); then
  echo "shard_demo: mpirun exited with status $status" >&2
  exit 1
fi

/usr/bin/python3 "$root/scripts/merge_runs.py" "$out"/sum-*.json -o "$out/merged.json"
/usr/bin/python3 - "$out/merged.json" "$frames" "$ranks" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
frames, ranks = int(sys.argv[2]), int(sys.argv[3])
problems = []
if m["frames"] != frames: problems.append(f"frames {m['frames']} != {frames}")
if m["dropped_frames"] or m["dropped_packets"]: problems.append(f"drops: {m['dropped_frames']} frames, {m['dropped_packets']} packets")
if m["missing_ranks"]: problems.append(f"missing ranks {m['missing_ranks']}")
for r in m["per_rank"]:
    if r["frames"] != r["share"]: problems.append(f"rank {r['rank']}: {r['frames']} of its {r['share']} frames")
if problems:
    print("shard_demo: FAILED: " + "; ".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"shard_demo: OK: every one of {frames} frames ran exactly once over {ranks} ranks, no drops")
PY
