#include "release_rules.hpp"

#include <algorithm>
#include <set>

namespace release_rules {
namespace {

using varek_core::Arg;
using varek_core::Node;
using varek_types::Tag;

bool is_barrier(const Arg& a) { return a.value.is(Tag::Barrier); }

uint64_t factor_of(const std::vector<Node>& nodes, const Arg& a) { return nodes[*a.pred_node].factor; }

// (i + d) remainder F, the remainder taking the sign of i + d.
int64_t offset_read(uint64_t i, int64_t d, uint64_t f) {
  return (static_cast<int64_t>(i) + d) % static_cast<int64_t>(f);
}

bool names_instance(int64_t j, uint64_t f) { return j >= 0 && static_cast<uint64_t>(j) < f; }

// The listed instances of a barrier that exist, in list order.
std::vector<uint64_t> listed(const Arg& a, uint64_t f) {
  std::vector<uint64_t> out;
  for (int64_t j : a.indexes)
    if (names_instance(j, f)) out.push_back(static_cast<uint64_t>(j));
  return out;
}

// Whether a barrier's group_by splits its listed block evenly into n's
// counter groups: a gap-free ascending block of existing instances, a whole
// number of slices, one slice per group.
bool splits_into_groups(const Node& n, const Arg& b, uint64_t f) {
  if (!b.group_by || *b.group_by == 0 || b.indexes.empty()) return false;
  const uint64_t len = b.indexes.size();
  for (size_t k = 0; k < len; ++k) {
    if (!names_instance(b.indexes[k], f)) return false;
    if (k > 0 && b.indexes[k] != b.indexes[k - 1] + 1) return false;
  }
  const uint64_t g = *b.group_by;
  return len % g == 0 && len / g == groups_of(n).count;
}

// What a barrier makes instance i wait for.
std::vector<uint64_t> barrier_slice(const Node& n, const Arg& b, uint64_t f, uint64_t i) {
  if (!splits_into_groups(n, b, f)) return listed(b, f);
  const uint64_t g = *b.group_by;
  const uint64_t first = groups_of(n).of(i) * g;
  std::vector<uint64_t> out;
  for (uint64_t k = first; k < first + g; ++k) out.push_back(static_cast<uint64_t>(b.indexes[k]));
  return out;
}

// What argument a alone makes instance i wait for.
std::vector<uint64_t> arg_needs(const std::vector<Node>& nodes, const Node& n, const Arg& a, uint64_t i) {
  const uint64_t f = factor_of(nodes, a);
  if (f == 0) return {};
  if (is_barrier(a)) return barrier_slice(n, a, f, i);
  const size_t m = a.indexes.size();
  if (m == 0) return {};
  if (m == 1) {
    const auto j = single_read(nodes, n, a, i);
    return j ? std::vector<uint64_t>{*j} : std::vector<uint64_t>{};
  }
  if (m == n.factor) return {};  // the releasing instance, not known beforehand
  std::vector<uint64_t> out;
  for (int64_t d : a.indexes) {
    const int64_t j = offset_read(i, d, f);
    if (names_instance(j, f)) out.push_back(static_cast<uint64_t>(j));
  }
  return out;
}

// The lowest and highest instance argument a reads over all of n.
std::optional<std::pair<uint64_t, uint64_t>> read_span(const std::vector<Node>& nodes, const Node& n, const Arg& a) {
  const uint64_t f = factor_of(nodes, a);
  std::vector<uint64_t> all;
  if (is_barrier(a) || (a.indexes.size() >= 2 && a.indexes.size() == n.factor)) {
    all = listed(a, f);
  } else {
    for (uint64_t i = 0; i < n.factor; ++i) {
      const auto r = arg_needs(nodes, n, a, i);
      all.insert(all.end(), r.begin(), r.end());
    }
  }
  if (all.empty()) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
  return std::pair{*lo, *hi};
}

bool same_read(const Arg& a, const Arg& b) {
  return is_barrier(a) == is_barrier(b) && a.indexes == b.indexes && a.group_by == b.group_by;
}

bool covers(const std::vector<uint64_t>& outer, const std::vector<uint64_t>& inner) {
  return std::all_of(inner.begin(), inner.end(),
                     [&](uint64_t j) { return std::find(outer.begin(), outer.end(), j) != outer.end(); });
}

}  // namespace

Groups groups_of(const Node& n) {
  const uint64_t factor = n.factor;
  std::optional<uint64_t> candidate = n.group_size;
  uint64_t group_by = 0, listed_count = 0;
  bool grouped = false;
  for (const Arg& a : n.args) {
    if (!is_barrier(a) || !a.group_by) continue;
    grouped = true;
    group_by = std::max(group_by, *a.group_by);
    listed_count = std::max<uint64_t>(listed_count, a.indexes.size());
  }
  if (grouped) {
    candidate = factor;
    if (group_by != 0 && listed_count != 0 && group_by <= listed_count) candidate = factor / (listed_count / group_by);
  }
  Groups g;
  if (candidate && *candidate != 0 && *candidate < factor) {
    g.size = *candidate;
    g.count = factor / *candidate;
  } else {
    g.size = factor == 0 ? 1 : factor;
    g.count = 1;
  }
  return g;
}

std::optional<uint64_t> single_read(const std::vector<Node>& nodes, const Node& n, const Arg& a, uint64_t i) {
  const uint16_t p = *a.pred_node;
  const uint64_t f = nodes[p].factor;
  const int64_t d = a.indexes.at(0);
  int64_t j;
  if (n.group_size && *n.group_size != 0) {
    // The group table: the last argument on p that gives a group_by.
    std::optional<uint64_t> table;
    for (const Arg& b : n.args)
      if (b.pred_node == p && b.group_by && !b.indexes.empty()) table = b.group_by;
    const uint64_t g = nodes[p].group_size ? *nodes[p].group_size : table ? *table : f;
    j = static_cast<int64_t>((i / *n.group_size) * g) + d;
  } else {
    j = offset_read(i, d, f);
  }
  if (!names_instance(j, f)) return std::nullopt;
  return static_cast<uint64_t>(j);
}

bool reads_releasing_instance(const Node& n, const Arg& a) {
  return a.pred_node && !is_barrier(a) && a.indexes.size() >= 2 && a.indexes.size() == n.factor;
}

std::vector<Need> needs(const std::vector<Node>& nodes, const Node& n, uint64_t i, bool released_only) {
  std::set<Need> out;
  // A node condition decides alone: conditional arguments are then read by
  // nobody (they never reach the function either).
  const auto read = [&](const Arg& a) { return a.pred_node && !(a.condition && n.condition); };
  std::set<uint16_t> preds;
  for (const Arg& a : n.args)
    if (read(a)) preds.insert(*a.pred_node);
  for (uint16_t p : preds) {
    std::vector<const Arg*> on_p;
    for (const Arg& a : n.args)
      if (read(a) && a.pred_node == p) on_p.push_back(&a);
    const uint64_t f = nodes[p].factor;
    if (f == 0) continue;
    const bool differ = std::any_of(on_p.begin(), on_p.end(), [&](const Arg* a) { return !same_read(*a, *on_p[0]); });
    bool merged = differ;
    if (differ) {
      // A grouped barrier that already waits, for every instance, for all the
      // others read inside the instance's own slice leaves nothing to merge.
      for (const Arg* b : on_p) {
        if (!is_barrier(*b) || !splits_into_groups(n, *b, f)) continue;
        bool all_covered = true;
        for (const Arg* x : on_p) {
          if (same_read(*x, *b)) continue;
          if (reads_releasing_instance(n, *x) || is_barrier(*x)) {
            all_covered = false;
            break;
          }
          for (uint64_t k = 0; k < n.factor && all_covered; ++k)
            all_covered = covers(barrier_slice(n, *b, f, k), arg_needs(nodes, n, *x, k));
        }
        if (all_covered) merged = false;
        break;  // the first grouped barrier decides
      }
    }
    if (merged) {
      std::optional<std::pair<uint64_t, uint64_t>> hull;
      for (const Arg* a : on_p) {
        const auto s = read_span(nodes, n, *a);
        if (!s) continue;
        hull = hull ? std::pair{std::min(hull->first, s->first), std::max(hull->second, s->second)} : *s;
      }
      if (hull)
        for (uint64_t j = hull->first; j <= hull->second; ++j) out.insert({p, j});
      continue;
    }
    for (const Arg* a : on_p) {
      if (released_only && a->value.is(Tag::Res)) continue;
      for (uint64_t j : arg_needs(nodes, n, *a, i)) out.insert({p, j});
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace release_rules
