#pragma once
// GraphCompiled: the immutable execution plan, built once on the main thread
// and then read by every runtime thread without locks.
//
// Headers of this directory:
//   node_cache.hpp       NodeCacheEntry, ArgCacheEntry, ResPredCache, NodeConditionCache
//   successor_arena.hpp  SuccEdge, SuccessorArena, the edge tables it is derived from
//   wait_analysis.hpp    WaitRisk: arguments that may make a worker wait (logged by compile)
//   arg_templates.hpp    NodeArgTemplates (per-thread argument lists)
//
// Errors: an unknown node or condition function ends the process with
// "Function '{}' not found in registry"; a Ref argument naming an object that
// does not exist or holds no values ends it with a message naming the node,
// the argument and the object number (compile has no error channel).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "graph/worker_range.hpp"
#include "runtime/compile/node_cache.hpp"
#include "runtime/compile/successor_arena.hpp"

namespace varek_core {

// The scheduler's worker group for a node's use_workers restriction
// (absent when the node has none). A scheduler without groups returns 0.
using GroupLookup = std::function<uint64_t(const std::optional<WorkerRangeSpec>&)>;

struct GraphCompiled {
  Graph graph;
  std::vector<NodeCacheEntry> node_cache;  // one per main node, id order
  SuccessorArena successor_arena;
  std::vector<std::vector<varek_types::CmTypes>> objects;
  uint64_t node_count = 0;
  // Distinct per compiled plan in this process; keys the per-thread NodeArgTemplates.
  uint64_t plan_id = 0;
};

// Compiles the graph and its objects (consumed). `group_of` maps each node's
// use_workers to its scheduler group. Every argument the wait analysis
// flags (wait_analysis.hpp) is logged as a warning.
GraphCompiled compile(GraphSpec&& spec, const GroupLookup& group_of);

// The edge tables of the main nodes `nodes` (id order), from each
// predecessor's merged requirement; compile() builds the successor arena
// from them.
EdgeTables edge_tables(const std::vector<Node>& nodes);

// Whether VAREK_DISABLE_ARG_TEMPLATES is set (any value, empty included).
bool arg_templates_disabled();

}  // namespace varek_core
