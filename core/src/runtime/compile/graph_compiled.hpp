#pragma once
// GraphCompiled: the immutable execution plan, built once on the main thread
// and then read by every runtime thread without locks.
//
// Headers of this directory:
//   node_cache.hpp       NodeCacheEntry, ArgCacheEntry, ResPredCache, NodeConditionCache
//   successor_arena.hpp  SuccEdge, SuccessorArena, range/group/direct tables
//   arg_templates.hpp    NODE_ARG_TEMPLATES (per-thread argument lists)
//
// Errors: an unknown node or condition function ends the process with
// "Function '{}' not found in registry"; a Ref argument naming an object that
// does not exist or holds no values ends it with a message naming the node,
// the argument and the object number (compile has no error channel).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "runtime/compile/node_cache.hpp"
#include "runtime/compile/successor_arena.hpp"
#include "scheduler/worker_range.hpp"

namespace varek_core {

// The scheduler's worker group for a node's use_workers restriction
// (absent when the node has none). A scheduler without groups returns 0.
using GroupLookup = std::function<uint64_t(const std::optional<WorkerRangeSpec>&)>;

// An argument whose instance can be released before the predecessor result
// it reads exists, so the reading task may wait on a worker for another task.
struct WaitRisk {
  uint16_t node = 0;
  size_t arg = 0;        // position in the node's full argument list
  bool in_condition = false;  // an argument of the node condition
  uint16_t pred = 0;
  std::string reason;
};

struct GraphCompiled {
  Graph graph;
  std::vector<NodeCacheEntry> node_cache;  // one per main node, id order
  SuccessorArena successor_arena;
  std::shared_ptr<const RangeTable> range_table;
  std::shared_ptr<const GroupTable> group_table;
  std::shared_ptr<const DirectTable> direct_table;
  std::vector<std::vector<varek_types::CmTypes>> objects;
  uint64_t largest_factor = 0;
  uint64_t node_count = 0;
  // Arguments that may wait for a result (each also logged as a warning).
  std::vector<WaitRisk> wait_risks;
  // Distinct per compiled plan in this process; keys NODE_ARG_TEMPLATES.
  uint64_t plan_id = 0;
};

// Compiles the graph and its objects (consumed). `group_of` maps each node's
// use_workers to its scheduler group.
GraphCompiled compile(GraphSpec&& spec, const GroupLookup& group_of);

// Whether VAREK_DISABLE_ARG_TEMPLATES is set (any value, empty included).
bool arg_templates_disabled();

}  // namespace varek_core
