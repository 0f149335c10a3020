#pragma once
// The reference peer of the runtime benchmarks: a graph file's instance-level
// dependency structure as a oneTBB flow graph.
//
// One continue_node<continue_msg, lightweight> per node instance, in a
// task_arena of one thread, try_put on a broadcast node + wait_for_all per
// frame, each frame timed on its own (steady_clock). A $barrier argument
// feeding a node of factor > 1 goes through one empty join node (k + f
// edges); every other predecessor argument is one edge per instance-level
// dependency ((i + d) remainder the predecessor's factor). Graphs with
// features the peer does not model (conditions, loops, groups, network, post
// nodes) are refused by peer_unsupported().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_bench {

// Why the peer cannot model `spec`, or nothing when it can.
std::optional<std::string> peer_unsupported(const varek_core::GraphSpec& spec);

// What every peer task runs: `fn(args)`, result dropped. Without one the
// task bodies are empty.
struct PeerWork {
  varek_types::NodeFn fn = nullptr;
  std::span<const varek_types::CmTypes> args;
};

struct PeerRun {
  std::vector<double> frame_us;  // sorted
  double mean_us = 0;
  double p50_us = 0, p99_us = 0;            // exact
  double p50_hist_us = 0, p99_hist_us = 0;  // through the engine's histogram
};

// `warmup` untimed frames, then `frames` timed ones.
PeerRun run_peer(const varek_core::GraphSpec& spec, uint64_t frames, uint64_t warmup, const PeerWork* work = nullptr);

struct Shape {
  uint64_t tasks = 0, joins = 0, edges = 0;
};

Shape peer_shape(const varek_core::GraphSpec& spec);

}  // namespace varek_bench
