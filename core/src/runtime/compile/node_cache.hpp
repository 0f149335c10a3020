#pragma once
// Per-node execution data decided once at compilation: the argument plan
// (template with the constants in place plus the positions filled per call),
// the predecessor read plans and the node's flags. Read-only after compile().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

// How one Res or Dep argument reads its predecessor.
struct ResPredCache {
  std::optional<uint64_t> pred_group_size;  // predecessor's group_size (Res only)
  std::optional<uint64_t> node_group_size;  // this node's group_size (Res only)
  std::vector<int64_t> indexes;             // the argument's indexes (Res only)
  uint64_t pred_factor = 0;                 // 0 for Dep
  uint64_t node_factor = 0;
  uint16_t node = 0;
  uint16_t pred = 0;
  bool is_dependency_only = false;  // Dep: waited for by the counter, never read
  // The group-table entry of (node, pred), copied here so the executor's group
  // rule needs no table lookup. Filled for Res arguments only.
  std::optional<uint64_t> table_group_by;
};

// The argument plan of one argument list. Positions are positions in the
// retained list (conditional arguments dropped and the rest renumbered from
// 0 when the filter is on).
struct ArgCacheEntry {
  // One entry per argument of the full list; constants and one-value objects
  // in place, None wherever a value is filled per call (and at the tail
  // positions left by dropped conditional arguments).
  std::vector<varek_types::CmTypes> template_args;
  std::vector<size_t> object_positions;                     // objects with >= 2 values
  std::vector<std::vector<varek_types::CmTypes>> object_values;  // parallel to object_positions
  std::vector<size_t> index_positions;                      // $index: Usize instance index
  std::vector<size_t> worker_positions;                     // $workers: Usize worker count
  std::vector<size_t> pred_positions;                       // Res and Dep arguments, in order
  std::vector<ResPredCache> res_preds;                      // one per Res/Dep argument
};

struct NodeConditionCache {
  std::string function_name;
  varek_types::NodeFn function = nullptr;
  ArgCacheEntry arg_cache;  // built without the conditional-argument filter
  ConditionOp operation = ConditionOp::Eq;
  varek_types::CmTypes value;
};

struct NodeCacheEntry {
  std::string name;
  std::string function_name;
  varek_types::NodeFn function = nullptr;  // "$network": default_pointer
  ArgCacheEntry arg_cache;
  std::optional<NodeConditionCache> condition;
  uint64_t factor = 0;
  uint64_t affinity_group = 0;
  uint8_t priority = 1;  // 0 high, 1 normal, 2 low
  bool initial = false;
  bool condition_node = false;  // completions count against the conditional total
  bool no_conditional_successor = false;  // successors are resolved on the worker
  bool store_result = false;    // some successor reads the result through Res
  bool use_arg_template = false;
  bool unchecked = false;  // always false
  bool is_network = false;  // the synthetic "$network" node
};

// Builds the plan of `args`. With `skip_conditional`, arguments carrying a
// condition are left out. A Ref to an object number past `objects` or to an
// object without values ends the process with a message naming `node_name`,
// the argument position and the number.
ArgCacheEntry build_arg_cache(const std::vector<Arg>& args, const std::vector<std::vector<varek_types::CmTypes>>& objects,
                              bool skip_conditional, const std::string& node_name = {});

// The ResPredCache list of the Res/Dep arguments of `args` (for node `node`),
// in argument order; conditional arguments skipped when `skip_conditional`.
std::vector<ResPredCache> build_node_cache(const std::vector<Arg>& args, const Node& node,
                                           const std::vector<Node>& nodes, bool skip_conditional);

}  // namespace varek_core
