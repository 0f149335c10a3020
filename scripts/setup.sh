#!/usr/bin/env bash
# Installs every Debian package the build, tests, fuzzers and benchmarks need.
# Idempotent: packages already present are skipped. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev          # fuzzers (libFuzzer) and sanitizer runtimes
  libcli11-dev                      # command line
  libspdlog-dev libfmt-dev          # logging
  rapidjson-dev                     # graph-file reader (SAX, line/column errors)
  nlohmann-json3-dev                # report and snapshot writer (sorted keys)
  libtbb-dev                        # work-stealing pool
  libconcurrentqueue-dev            # lock-free MPMC queues
  python3-dev                       # embedded interpreter (python3-embed)
  libgtest-dev libgmock-dev         # unit tests
  libbenchmark-dev                  # benchmarks
  graphviz                          # renders --dot output (tests check every example)
  python3-pytest                    # tests of the python/ graph builder
  python3-matplotlib                # scripts/plot_latency.py
  openmpi-bin                       # mpirun: starts one instance per rank (--shard auto)
  iproute2                          # ip netns/veth/bridge for scripts/shard_demo.sh
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
