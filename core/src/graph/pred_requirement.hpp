#pragma once
// What a node waits for from each of its predecessors, merged over every
// argument that reads the predecessor.
//
// One argument per predecessor is the common case: its index block, group
// and one-to-one offset decide which predecessor completions the edge listens
// to and how many the node counts. When several arguments read the same
// predecessor in different ways (a single index and a barrier, a range and a
// single index, ...), no argument may replace another's requirement, or the
// edge listens to fewer completions than the node counts and the node is
// never released. An argument whose reads a barrier argument on the same
// predecessor already waits for (a grouped barrier and a read inside each
// instance's own group) changes nothing. Any other difference is merged: the edge listens to the hull
// of what the arguments read (every instance when one of them reads all),
// keeps a group only when every argument names the same one, never takes a
// one-to-one shortcut, and the node releases a group only once its whole
// count has arrived (the barrier rule), so no instance starts before every
// predecessor instance it reads has completed.
//
// Pure functions of the loaded graph; the graph model, the compiler and the
// dependency counter all derive their edges and counts from here.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph/graph.hpp"

namespace varek_core {

struct PredRequirement {
  uint16_t pred = 0;
  bool barrier = false;  // some argument on `pred` is a barrier argument
  bool merged = false;   // the arguments on `pred` ask for different instances
  // Predecessor instances the edge listens to, [first, second); absent: all.
  std::optional<std::pair<int64_t, int64_t>> range;
  std::optional<uint64_t> group_by;      // the edge's group divisor
  std::optional<int64_t> direct_offset;  // one-to-one edge
  // The argument's group_by does not split the listened block into the
  // node's counter groups (more or fewer groups, a ragged or gappy block, a
  // group_by of 0), so the edge has no divisor and every completion reaches
  // every group.
  bool regrouped = false;
  // Counted from the edge (edge_contribution) rather than from the deciding
  // argument alone.
  bool counted_by_edge() const { return merged || regrouped; }
};

// The indexes form one gap-free block with one index per instance of the
// node that covers only part of the predecessor: the edge listens to that
// block alone.
bool is_partial_block(const std::vector<int64_t>& indexes, uint64_t node_factor, uint64_t pred_factor);

// The predecessor instance a single-index argument with index `d` reads for
// instance `i`: the group rule when the node has a non-zero group_size (G:
// the predecessor's group_size, else the argument's group_by, else the
// predecessor's factor), otherwise (i + d) remainder F. May name no instance.
inline int64_t single_index_read(uint64_t i, int64_t d, uint64_t pred_factor, std::optional<uint64_t> node_group_size,
                                 std::optional<uint64_t> pred_group_size, std::optional<uint64_t> group_by) {
  if (node_group_size && *node_group_size != 0) {
    const uint64_t g_pred = pred_group_size ? *pred_group_size : group_by ? *group_by : pred_factor;
    return static_cast<int64_t>((i / *node_group_size) * g_pred) + d;
  }
  return Graph::find_pred_index(static_cast<int64_t>(i), d, pred_factor);
}

// One entry per distinct predecessor of `node`, in order of first appearance
// among its arguments. `nodes` are the main nodes in id order.
std::vector<PredRequirement> pred_requirements(const std::vector<Node>& nodes, const Node& node);

// Whether `node` releases whole groups at once: it has a barrier argument or
// a merged predecessor.
bool releases_whole_groups(const std::vector<Node>& nodes, const Node& node);

// The counter's grouping of a node's instances: instances per group and the
// number of groups (the last group also takes the instances past
// num_groups * group_size when the factor is not a multiple).
struct CounterGroups {
  uint64_t group_size = 0;
  uint64_t num_groups = 1;
  // Barrier grouping inputs, for the counter's trace line.
  bool barrier_grouped = false;
  uint64_t group_by = 0;
  uint64_t num_pred_packets = 0;
  uint64_t num_barrier_groups = 1;
  uint64_t instances_per_group = 0;
};
CounterGroups counter_groups(const Node& node);

// Completions of a predecessor counted from its edge: the listened
// instances that exist, once per counter group when the node releases whole
// groups (every completion reaches every group).
uint64_t edge_contribution(const std::vector<Node>& nodes, const Node& node, const PredRequirement& r);

}  // namespace varek_core
