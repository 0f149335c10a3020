#pragma once
// Wait analysis: the arguments for which a task may wait on a worker.
//
// A task gathers predecessor results on a worker. If an instance can be
// released while a result it reads does not exist yet, the task waits on the
// worker for another task. The analysis mirrors the counter's release rules
// and names every argument for which this can happen; compile() logs each one
// as a warning. It is advice: an argument whose check would walk more than
// 2^22 (instance, index) pairs is not analysed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "runtime/compile/successor_arena.hpp"

namespace varek_core {

// An argument whose instance can be released before the predecessor result
// it reads exists, so the reading task may wait on a worker for another task.
struct WaitRisk {
  uint16_t node = 0;
  size_t arg = 0;        // position in the node's full argument list
  bool in_condition = false;  // an argument of the node condition
  uint16_t pred = 0;
  std::string reason;
};

// The arguments of `graph`'s main nodes that may wait, in node and argument
// order. `edges` are the graph's edge tables (edge_tables()).
std::vector<WaitRisk> find_wait_risks(const Graph& graph, const EdgeTables& edges);

}  // namespace varek_core
