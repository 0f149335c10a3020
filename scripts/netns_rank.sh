#!/usr/bin/env bash
# mpirun wrapper of scripts/shard_demo.sh: runs the command inside the network
# namespace of this rank, "${VAREK_NETNS_PREFIX}${rank}", the rank read from
# the launcher's environment (Open MPI, Slurm or PMI).
set -euo pipefail
rank=${OMPI_COMM_WORLD_RANK:-${SLURM_PROCID:-${PMI_RANK:-}}}
if [[ -z ${VAREK_NETNS_PREFIX:-} || -z $rank ]]; then
  echo "netns_rank.sh: VAREK_NETNS_PREFIX and a launcher's rank variable must be set" >&2
  exit 2
fi
exec ip netns exec "${VAREK_NETNS_PREFIX}${rank}" "$@"
