#include "runtime/compile/wait_analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/dependency_counter.hpp"

namespace varek_core {
namespace {

constexpr std::string_view kNetworkNode = "$network";

using varek_types::Tag;

bool is_res(const Arg& a) { return a.value.is(Tag::Res); }

// The predecessor a Res/Dep argument reads: its edge, else the marker's payload.
uint16_t pred_of(const Arg& a) {
  return a.pred_node ? *a.pred_node : static_cast<uint16_t>(a.value.as_word());
}

// Distinct predecessors feeding `n` through its arguments (conditional ones included).
uint64_t distinct_preds(const Node& n) {
  std::set<uint16_t> preds;
  for (const Arg& a : n.args)
    if (a.pred_node) preds.insert(*a.pred_node);
  return preds.size();
}

struct PredRange {
  int64_t low = 0;
  int64_t high = 0;  // exclusive
  bool contains(int64_t j) const { return j >= low && j < high; }
};

int64_t signed_rem(int64_t a, int64_t b) { return a % b; }  // sign of a, like find_pred_index

}  // namespace

std::vector<WaitRisk> find_wait_risks(const Graph& g, const EdgeTables& edges) {
  std::vector<WaitRisk> risks;
  const std::vector<uint64_t> totals = g.dependency_count_vec();
  const RangeTable& ranges = edges.range;
  const GroupTable& groups = edges.group;
  const DirectTable& directs = edges.direct;
  const auto& nodes = g.nodes;
  for (const Node& n : nodes) {
    if (n.name == kNetworkNode) continue;
    const DependencyShape shape = dependency_shape(nodes, n, n.id < totals.size() ? totals[n.id] : 0, false);
    const uint64_t N = n.factor;
    const uint64_t pred_count = distinct_preds(n);

    // Listened range of each predecessor edge into n.
    auto listened = [&](uint16_t p) {
      const auto it = ranges.find({n.id, p});
      if (it != ranges.end()) return PredRange{it->second.first, it->second.second};
      return PredRange{0, static_cast<int64_t>(nodes[p].factor)};
    };
    bool any_direct = false;
    for (const Arg& a : n.args)
      if (a.pred_node && directs.count({n.id, *a.pred_node})) any_direct = true;

    bool partial;
    if (shape.has_barrier)
      partial = shape.num_groups > 1;
    else
      partial = (N > 1 && shape.deps_per_instance >= 1) || shape.num_groups > 1 || any_direct;

    for (size_t h = 0; h < n.args.size(); ++h) {
      const Arg& a = n.args[h];
      if (a.condition) continue;  // evaluated by the resolution threads
      if (!is_res(a) || a.indexes.empty()) continue;
      const uint16_t p = pred_of(a);
      auto flag = [&](std::string reason) {
        risks.push_back(WaitRisk{n.id, h, false, p, std::move(reason)});
      };
      if (!a.pred_node) {
        flag("the argument reads a node that does not feed it");
        continue;
      }
      if (p >= nodes.size()) continue;
      const int64_t F = static_cast<int64_t>(nodes[p].factor);
      if (F == 0) continue;  // the executor stops on a zero factor
      const uint64_t m = a.indexes.size();
      const PredRange lr = listened(p);
      const auto gdiv_it = groups.find({n.id, p});
      const bool direct = directs.count({n.id, p}) != 0;

      // Reads of the instance whose completion released the task.
      if (m >= 2 && m == N) {
        bool ok;
        if (!partial)
          ok = pred_count == 1 || (lr.low <= 0 && lr.high >= F);
        else
          ok = !shape.has_barrier && pred_count == 1;
        if (!ok)
          flag(fmt::format("it reads the instance that released the task, which need not be an instance of '{}'",
                           nodes[p].name));
        continue;
      }

      const bool group_rule = m == 1 && n.group_size && *n.group_size != 0;
      int64_t G = F;
      if (group_rule) {
        if (nodes[p].group_size)
          G = static_cast<int64_t>(*nodes[p].group_size);
        else if (gdiv_it != groups.end())
          G = static_cast<int64_t>(gdiv_it->second);
      }
      // The check walks every (instance, index) pair; past this budget the
      // argument is not analysed (the warning is advice, compile time is not).
      constexpr uint64_t kPairBudget = uint64_t{1} << 22;
      if (m != 0 && N > kPairBudget / m) continue;
      bool missing = false, early = false;
      for (uint64_t i = 0; i < N && !missing && !early; ++i) {
        for (int64_t d : a.indexes) {
          int64_t j;
          if (group_rule)
            j = static_cast<int64_t>(i / *n.group_size) * G + d;
          else
            j = signed_rem(static_cast<int64_t>(i) + d, F);
          if (j < 0 || j >= F) {
            missing = true;
            break;
          }
          bool guaranteed;
          if (!partial) {
            guaranteed = lr.contains(j);
          } else if (shape.has_barrier) {
            // The group of i completes with the predecessor instances of that
            // group; without a group divisor every group waits for all.
            guaranteed = gdiv_it == groups.end() && lr.contains(j);
            if (gdiv_it != groups.end() && gdiv_it->second != 0 && shape.group_size != 0) {
              const int64_t grp = static_cast<int64_t>(std::min(i / shape.group_size, shape.num_groups - 1));
              const int64_t div = static_cast<int64_t>(gdiv_it->second);
              const int64_t lo = lr.low + grp * div;
              guaranteed = j >= lo && j < lo + div && lr.contains(j);
            }
          } else {
            // Released one by one: only a one-to-one edge names the releasing instance.
            guaranteed = direct && pred_count == 1 && !group_rule &&
                         j == (static_cast<int64_t>(i) + directs.at({n.id, p})) % F;
          }
          if (!guaranteed) early = true;
        }
      }
      if (missing)
        flag(fmt::format("it names an instance of '{}' that does not exist", nodes[p].name));
      else if (early)
        flag(fmt::format("the task can be released before the instance of '{}' it reads has completed",
                         nodes[p].name));
    }
  }
  return risks;
}

}  // namespace varek_core
