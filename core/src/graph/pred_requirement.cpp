#include "graph/pred_requirement.hpp"

#include <algorithm>
#include <cstdint>

namespace varek_core {
namespace {

using varek_types::Tag;

// What one argument alone asks of its predecessor's edge.
struct ArgEdge {
  std::optional<std::pair<int64_t, int64_t>> range;
  std::optional<uint64_t> group_by;
  std::optional<int64_t> direct_offset;
  bool operator==(const ArgEdge&) const = default;
};

ArgEdge edge_of(const Arg& a, const Node& node, uint64_t pred_factor) {
  ArgEdge e;
  const auto& idx = a.indexes;
  // A barrier's indexes are predecessor instances, and its group_by splits
  // them; so are a read's for a node of one instance. For more instances a
  // read's indexes are offsets from each instance (a group_by there only
  // picks the instance within a group), so only a block with one index per
  // instance limits what such a read listens to.
  const bool grouped_barrier = a.group_by && (a.value.is(Tag::Barrier) || node.factor <= 1);
  if (!idx.empty() && (grouped_barrier || is_partial_block(idx, node.factor, pred_factor))) {
    const auto [lo, hi] = std::minmax_element(idx.begin(), idx.end());
    e.range = std::pair{*lo, *hi == INT64_MAX ? *hi : *hi + 1};
  }
  if (grouped_barrier && !idx.empty()) e.group_by = *a.group_by;
  if (!a.value.is(Tag::Barrier) && node.factor > 1 && node.factor == pred_factor && idx.size() == 1)
    e.direct_offset = idx[0];
  return e;
}

// Whether every predecessor instance that `x` makes an instance of `node`
// wait for is one the barrier edge `b` already waits for before releasing
// that instance. Checked instance by instance; large products are not
// checked (and so merged).
bool covered_by_barrier(const std::vector<Node>& nodes, const Node& node, const Arg& x, const ArgEdge& b,
                        std::optional<uint64_t> read_group_by) {
  const Tag t = x.value.tag();
  if (t != Tag::Res && t != Tag::Dep) return false;
  const uint16_t p = *x.pred_node;
  const uint64_t F = nodes[p].factor;
  const uint64_t N = node.factor;
  const uint64_t m = x.indexes.size();
  if (F == 0 || m == 0 || (m >= 2 && m == N)) return false;
  if (N > (uint64_t{1} << 16) / m) return false;
  const CounterGroups cg = counter_groups(node);
  if (cg.group_size == 0) return false;
  const int64_t lo = b.range ? std::max<int64_t>(b.range->first, 0) : 0;
  const int64_t hi = b.range ? std::min<int64_t>(b.range->second, static_cast<int64_t>(F)) : static_cast<int64_t>(F);
  for (uint64_t i = 0; i < N; ++i) {
    int64_t wlo = lo, whi = hi;  // instances waited for before i is released
    if (b.group_by) {
      if (*b.group_by == 0) return false;
      const uint64_t g = std::min(i / cg.group_size, cg.num_groups - 1);
      wlo = lo + static_cast<int64_t>(g * *b.group_by);
      whi = std::min<int64_t>(hi, wlo + static_cast<int64_t>(*b.group_by));
    }
    for (int64_t d : x.indexes) {
      const int64_t j = m == 1 ? single_index_read(i, d, F, node.group_size, nodes[p].group_size, read_group_by)
                               : Graph::find_pred_index(static_cast<int64_t>(i), d, F);
      if (j < 0 || static_cast<uint64_t>(j) >= F) continue;  // names no instance: never waited for
      if (j < wlo || j >= whi) return false;
    }
  }
  return true;
}

// A `$dep` names the predecessor instances it waits for but, unlike a
// `$res`, has no value its task could wait for in place: the count alone
// must order it. It does for one instance (released after everything it
// counts), a one-to-one edge (released by the named instance itself), a
// block with one index per instance, and as many indexes as instances (the
// releasing instance). Any other `$dep` (several instances per instance, a
// single index that is not one-to-one, a group rule) counts instances in
// index order that need not be the named ones.
bool dep_unordered_by_count(const Arg& a, const Node& node, uint64_t pred_factor) {
  if (!a.value.is(Tag::Dep) || a.indexes.empty()) return false;
  const uint64_t n = node.factor;
  const uint64_t m = a.indexes.size();
  if (n <= 1) return false;
  const bool grouped_reads = node.group_size && *node.group_size != 0;
  if (m == 1 && n == pred_factor && !grouped_reads) return false;
  if (is_partial_block(a.indexes, n, pred_factor)) return false;
  if (m >= 2 && m == n) return false;
  return true;
}

}  // namespace

bool is_partial_block(const std::vector<int64_t>& indexes, uint64_t node_factor, uint64_t pred_factor) {
  if (indexes.empty()) return false;
  const auto [lo, hi] = std::minmax_element(indexes.begin(), indexes.end());
  const __int128 span = static_cast<__int128>(*hi) - *lo + 1;
  return span == static_cast<__int128>(node_factor) && span < static_cast<__int128>(pred_factor) &&
         span == static_cast<__int128>(indexes.size());
}

std::vector<PredRequirement> pred_requirements(const std::vector<Node>& nodes, const Node& node) {
  std::vector<PredRequirement> out;
  for (const Arg& a : node.args) {
    if (!a.pred_node) continue;
    const uint16_t p = *a.pred_node;
    if (std::any_of(out.begin(), out.end(), [p](const PredRequirement& r) { return r.pred == p; })) continue;
    const uint64_t pred_factor = p < nodes.size() ? nodes[p].factor : 0;

    // The arguments on p; the first barrier argument decides the count,
    // else the first argument.
    std::vector<const Arg*> on_p;
    std::optional<uint64_t> read_group_by;  // the last group_by, as single-index reads use it
    for (const Arg& b : node.args) {
      if (!b.pred_node || *b.pred_node != p) continue;
      on_p.push_back(&b);
      if (b.group_by && !b.indexes.empty()) read_group_by = b.group_by;
    }
    const auto barrier_it =
        std::find_if(on_p.begin(), on_p.end(), [](const Arg* b) { return b->value.is(Tag::Barrier); });
    const Arg& decider = barrier_it != on_p.end() ? **barrier_it : *on_p.front();
    const ArgEdge de = edge_of(decider, node, pred_factor);

    PredRequirement r;
    r.pred = p;
    r.barrier = barrier_it != on_p.end();
    r.range = de.range;
    r.group_by = de.group_by;
    r.direct_offset = de.direct_offset;
    for (const Arg* x : on_p) {
      if (x == &decider) continue;
      const ArgEdge e = edge_of(*x, node, pred_factor);
      // The same reads need nothing more; other reads on the same edge (two
      // offsets that each listen to every instance) still differ in the
      // instances they wait for.
      const bool same_reads = x->indexes == decider.indexes && x->group_by == decider.group_by &&
                              x->value.is(Tag::Barrier) == decider.value.is(Tag::Barrier);
      if (e == de && same_reads) continue;
      if (r.barrier && !r.merged && p < nodes.size() && covered_by_barrier(nodes, node, *x, de, read_group_by))
        continue;
      // Several arguments read p differently: listen to the hull of what
      // they read, with neither groups nor a one-to-one shortcut.
      if (!r.merged) {
        r.merged = true;
        r.group_by.reset();
        r.direct_offset.reset();
      }
      if (r.range && e.range)
        r.range = std::pair{std::min(r.range->first, e.range->first), std::max(r.range->second, e.range->second)};
      else
        r.range.reset();
    }
    // A `$dep` the count does not order: the node waits, per group, for every
    // instance of the predecessor before it releases the group.
    if (std::any_of(on_p.begin(), on_p.end(),
                    [&](const Arg* x) { return dep_unordered_by_count(*x, node, pred_factor); })) {
      r.merged = true;
      r.group_by.reset();
      r.direct_offset.reset();
      r.range.reset();
    }
    // A one-to-one edge releases instance i on the completion of predecessor
    // instance i + offset alone, so it must listen to every instance; a
    // block-limited edge is counted instead.
    if (r.range && r.direct_offset) r.direct_offset.reset();
    // A divisor routes each completion to one counter group; it is kept only
    // when its groups are exactly the node's counter groups.
    if (r.group_by && p < nodes.size()) {
      const uint64_t gd = *r.group_by;
      const CounterGroups cg = counter_groups(node);
      const int64_t lo = r.range->first, hi = r.range->second;
      const bool exact = gd != 0 && lo >= 0 && hi <= static_cast<int64_t>(pred_factor) &&
                         static_cast<uint64_t>(hi - lo) == cg.num_groups * gd &&
                         static_cast<uint64_t>(hi - lo) == decider.indexes.size();
      if (!exact) {
        r.group_by.reset();
        r.regrouped = true;
      }
    }
    out.push_back(r);
  }
  return out;
}

bool releases_whole_groups(const std::vector<Node>& nodes, const Node& node) {
  for (const Arg& a : node.args)
    if (a.value.is(Tag::Barrier)) return true;
  const auto reqs = pred_requirements(nodes, node);
  return std::any_of(reqs.begin(), reqs.end(), [](const PredRequirement& r) { return r.merged; });
}

CounterGroups counter_groups(const Node& node) {
  CounterGroups g;
  const uint64_t factor = node.factor;
  for (const Arg& a : node.args) {
    if (!a.value.is(Tag::Barrier) || !a.group_by) continue;
    g.barrier_grouped = true;
    g.group_by = std::max(g.group_by, *a.group_by);
    g.num_pred_packets = std::max<uint64_t>(g.num_pred_packets, a.indexes.size());
  }
  std::optional<uint64_t> candidate;
  if (g.barrier_grouped) {
    g.instances_per_group = factor;
    if (g.group_by != 0 && g.num_pred_packets != 0) {
      g.num_barrier_groups = g.num_pred_packets / g.group_by;
      if (g.group_by <= g.num_pred_packets && g.num_barrier_groups != 0)
        g.instances_per_group = factor / g.num_barrier_groups;
    }
    candidate = g.instances_per_group;
  } else {
    candidate = node.group_size;
  }
  if (candidate && *candidate != 0 && *candidate < factor) {
    g.group_size = *candidate;
    g.num_groups = factor / *candidate;
  } else {
    g.group_size = factor;
    g.num_groups = 1;
  }
  return g;
}

uint64_t edge_contribution(const std::vector<Node>& nodes, const Node& node, const PredRequirement& r) {
  const uint64_t pred_factor = r.pred < nodes.size() ? nodes[r.pred].factor : 0;
  uint64_t listened = pred_factor;
  if (r.range) {
    const int64_t top = static_cast<int64_t>(std::min<uint64_t>(pred_factor, INT64_MAX));
    const int64_t lo = std::max<int64_t>(r.range->first, 0);
    const int64_t hi = std::min<int64_t>(r.range->second, top);
    listened = hi > lo ? static_cast<uint64_t>(hi - lo) : 0;
  }
  return releases_whole_groups(nodes, node) ? listened * counter_groups(node).num_groups : listened;
}

}  // namespace varek_core
