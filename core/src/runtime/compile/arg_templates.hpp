#pragma once
// NodeArgTemplates: per-thread (ThreadScratch::templates), ready-made argument lists, one per node,
// made from the node's template on the thread's first task of that node and
// then overwritten in place by later tasks. Used only for nodes whose
// use_arg_template flag is set. The table is keyed by the plan id, so a thread
// that outlives one runtime never hands out lists of another plan.

#include <cstdint>
#include <vector>

#include "runtime/compile/node_cache.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

class NodeArgTemplates {
 public:
  // The calling thread's list for `node`, created from `plan` on first use.
  // Allocates only on a thread's first use of a node (or a new plan).
  std::vector<varek_types::CmTypes>& get(uint64_t plan_id, uint16_t node, uint64_t node_count,
                                         const ArgCacheEntry& plan) {
    if (plan_id != plan_id_) {
      lists_.clear();
      made_.clear();
      plan_id_ = plan_id;
    }
    if (lists_.size() < node_count) {
      lists_.resize(node_count);
      made_.resize(node_count, 0);
    }
    if (!made_[node]) {
      lists_[node] = plan.template_args;
      made_[node] = 1;
    }
    return lists_[node];
  }
  // Drops the thread's list for `node`; the next get() rebuilds it from the template.
  void invalidate(uint16_t node) {
    if (node < made_.size()) made_[node] = 0;
  }

 private:
  uint64_t plan_id_ = ~uint64_t{0};
  std::vector<std::vector<varek_types::CmTypes>> lists_;
  std::vector<uint8_t> made_;
};


}  // namespace varek_core
