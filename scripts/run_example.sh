#!/usr/bin/env bash
# Installs dependencies, builds the program and the bridge, and runs an example
# graph. Extra arguments go to varek-core, e.g.
#   scripts/run_example.sh examples/wavefront.json --slots 8 --max-frames 10000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target varek-core varek_bridge
graph=${1:-examples/chain.json}
shift || true
args=("$@")
if [[ ${#args[@]} -eq 0 ]]; then args=(--inits); fi
exec build/core/varek-core --json "$graph" --dylib build/bridge/libvarek_bridge.so "${args[@]}"
