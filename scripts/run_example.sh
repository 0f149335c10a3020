#!/usr/bin/env bash
# Installs dependencies, builds the program and the bridge, and runs a graph.
#
# Without arguments: examples/mimo.json, 5000 frames with 8 in flight, logging
# only warnings and run control's lines (ending with the "run summary" line)
# unless VAREK_LOG says otherwise. With arguments: the first is the graph, the
# rest go to varek-core (--inits when there is no rest), e.g.
#   scripts/run_example.sh examples/wavefront.json --slots 8 --max-frames 10000
#   scripts/run_example.sh examples/chain.json --inits
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target varek-core varek_bridge
if [[ $# -eq 0 ]]; then
  # One INFO line per frame would bury the summary.
  export VAREK_LOG=${VAREK_LOG:-warn,varek_core::run_control=info}
  set -- examples/mimo.json --slots 8 --max-frames 5000
fi
graph=$1
shift
args=("$@")
if [[ ${#args[@]} -eq 0 ]]; then args=(--inits); fi
exec build/core/varek-core --json "$graph" --dylib build/bridge/libvarek_bridge.so "${args[@]}"
