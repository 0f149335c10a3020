#pragma once
// HotNode: what a worker reads per task, one cache line per node in one
// contiguous table.
//
// The full plan entry (NodeCacheEntry) spreads a node over several lines and
// separately allocated vectors; on graphs of a thousand nodes a frame walks
// them all, and the per-task cost was dominated by those cache misses rather
// than by work. Nodes whose arguments are all filled per call from their
// instance, the worker count or single predecessor cells ("simple" nodes:
// every node of the usual pipelines) gather their arguments from this line
// alone; the others take the general path through their NodeCacheEntry.
//
// Built once with the runtime, read-only afterwards: any thread.

#include <cstdint>
#include <vector>

#include "runtime/compile/graph_compiled.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

inline constexpr uint32_t kMaxHotArgs = 4;

// A grouped read (the node has a group size): instance i reads predecessor
// instance (i / node_group) * pred_group + offset. Rare, so kept off the line.
struct HotGroupRead {
  int32_t offset = 0;
  uint32_t node_group = 0;
  uint32_t pred_group = 0;
};

// 16 bytes, so that a node's first two arguments share the line's first 64
// bytes with its header: a task of one or two arguments reads one line.
struct HotArg {
  enum Kind : uint8_t { Index, Workers, None, Res, ResGrouped, Const };
  Kind kind = None;
  uint8_t pos = 0;            // position in the argument list
  uint16_t pred = 0;          // Res, ResGrouped: predecessor node
  // Res: the argument's one index; ResGrouped: its read's place in the group
  // reads; Const: its value's place in the constants.
  int32_t offset = 0;
  uint32_t pred_factor = 0;   // Res, ResGrouped
  uint32_t pred_cell = 0;     // Res, ResGrouped: the predecessor's first cell in a slot of the result map

  // The predecessor instance read by instance `i` (may be out of range);
  // `groups`: the group reads (ResGrouped).
  int64_t pred_instance(uint64_t i, const HotGroupRead* groups) const {
    if (kind == ResGrouped) {
      const HotGroupRead& g = groups[offset];
      return static_cast<int64_t>((i / g.node_group) * g.pred_group) + g.offset;
    }
    return Graph::find_pred_index(static_cast<int64_t>(i), offset, pred_factor);
  }
};
static_assert(sizeof(HotArg) == 16);

struct alignas(64) HotNode {
  varek_types::NodeFn function = nullptr;
  uint32_t succ_begin = 0;  // successor edges: arena.edges[succ_begin, succ_begin + succ_count)
  uint32_t succ_count = 0;
  uint8_t store_result = 0;
  uint8_t resolve_on_worker = 0;
  uint8_t simple = 0;  // arguments come from `args` alone
  uint8_t arg_count = 0;
  // Every successor edge either releases one instance per arrival or counts
  // down a successor released whole (SuccEdge::sole_arrival,
  // countdown_whole), with no fan-out bulk or condition involved: a worker
  // keeping its tasks pushes them straight onto its stack. kPlainOne: each
  // arrival releases at most one instance per edge. Set by the runtime builder.
  static constexpr uint8_t kNotPlain = 0, kPlainOne = 1, kPlainMany = 2;
  uint8_t plain_successors = kNotPlain;
  uint32_t cell = 0;  // the node's first cell in a slot of the result map
  HotArg args[kMaxHotArgs];
};
static_assert(sizeof(HotNode) <= 128);

// One entry per main node (id order). `resolve_on_worker` is the runtime's
// per-node choice. With `allow_simple` false no node is simple (the general
// path is used for every task). The simple nodes' constant arguments and
// grouped reads are appended to `constants` and `group_reads` (HotArg::Const
// and ResGrouped refer to them by place).
std::vector<HotNode> build_hot_nodes(const GraphCompiled& plan, const std::vector<uint8_t>& resolve_on_worker,
                                     bool allow_simple, std::vector<varek_types::CmTypes>& constants,
                                     std::vector<HotGroupRead>& group_reads);

// Fills the result-map cell offsets (`node_offset(id)` of the map the runtime
// uses); a node whose cells do not fit 32 bits is no longer simple.
template <class Map>
void assign_hot_cells(std::vector<HotNode>& hot, const Map& map) {
  const auto fits = [&](uint64_t node) {
    return node < map.num_nodes() && map.node_offset(node) + map.node_factor(node) <= UINT32_MAX;
  };
  for (size_t id = 0; id < hot.size(); ++id) {
    HotNode& h = hot[id];
    if (!fits(id)) {
      h.simple = 0;
      h.plain_successors = 0;
      continue;
    }
    h.cell = static_cast<uint32_t>(map.node_offset(id));
    for (uint32_t k = 0; k < h.arg_count; ++k) {
      HotArg& a = h.args[k];
      if (a.kind != HotArg::Res && a.kind != HotArg::ResGrouped) continue;
      if (!fits(a.pred)) {
        h.simple = 0;
        continue;
      }
      a.pred_cell = static_cast<uint32_t>(map.node_offset(a.pred));
    }
  }
}

}  // namespace varek_core
