#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "graph/pred_requirement.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dependency_counter.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::runtime::node_cache";
constexpr std::string_view kNetworkNode = "$network";

using varek_types::CmTypes;
using varek_types::Tag;

NodeFn resolve_function(const std::string& name) {
  auto fn = func_reg::lookup(name);
  if (!fn) fatalf("Function '{}' not found in registry", name);
  return *fn;
}

bool is_res(const Arg& a) { return a.value.is(Tag::Res); }
bool is_barrier(const Arg& a) { return a.value.is(Tag::Barrier); }

// The predecessor a Res/Dep argument reads: its edge, else the marker's payload.
uint16_t pred_of(const Arg& a) {
  return a.pred_node ? *a.pred_node : static_cast<uint16_t>(a.value.as_word());
}

std::atomic<uint64_t> g_next_plan_id{1};

// ---- wait analysis ---------------------------------------------------------
//
// A task gathers predecessor results on a worker. If an instance can be
// released while a result it reads does not exist yet, the task waits on the
// worker for another task. The analysis mirrors the counter's release rules
// and names every argument for which this can happen.

struct PredRange {
  int64_t low = 0;
  int64_t high = 0;  // exclusive
  bool contains(int64_t j) const { return j >= low && j < high; }
};

int64_t signed_rem(int64_t a, int64_t b) { return a % b; }  // sign of a, like find_pred_index

void analyse_waits(const Graph& g, const std::vector<uint64_t>& totals, const RangeTable& ranges,
                   const GroupTable& groups, const DirectTable& directs, const std::vector<NodeCacheEntry>& cache,
                   std::vector<WaitRisk>& risks) {
  const auto& nodes = g.nodes;
  for (const Node& n : nodes) {
    if (n.name == kNetworkNode) continue;
    const DependencyShape shape = dependency_shape(nodes, n, n.id < totals.size() ? totals[n.id] : 0, false);
    const uint64_t N = n.factor;
    const uint64_t pred_count = cache[n.id].pred_count;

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
}

}  // namespace

bool arg_templates_disabled() { return std::getenv("VAREK_DISABLE_ARG_TEMPLATES") != nullptr; }

ArgCacheEntry build_arg_cache(const std::vector<Arg>& args, const std::vector<std::vector<CmTypes>>& objects,
                              bool skip_conditional, const std::string& node_name) {
  ArgCacheEntry e;
  e.template_args.assign(args.size(), CmTypes::None());
  size_t l = 0;
  for (size_t h = 0; h < args.size(); ++h) {
    const Arg& a = args[h];
    if (skip_conditional && a.condition) continue;
    const Tag t = a.value.tag();
    if (t == Tag::Res || t == Tag::Dep) {
      e.pred_positions.push_back(l);
      e.pred_slots.push_back(h);
      if (a.pred_node) e.pred_index_counts[*a.pred_node].push_back(a.indexes.size());
    } else if (t == Tag::Ref) {
      const uint64_t k = a.value.as_word();
      if (k == 0) {
        e.index_positions.push_back(l);
      } else if (k == 1) {
        e.worker_positions.push_back(l);
      } else if (k >= objects.size()) {
        fatalf("Node '{}' argument {} refers to object {}, which does not exist", node_name, h, k);
      } else if (objects[k].empty()) {
        fatalf("Node '{}' argument {} refers to object {}, which holds no values", node_name, h, k);
      } else if (objects[k].size() == 1) {
        e.template_args[l] = objects[k][0];
      } else {
        e.object_positions.push_back(l);
        e.object_values.push_back(objects[k]);
      }
    } else if (t != Tag::Barrier) {
      e.template_args[l] = a.value;
    }
    ++l;
  }
  return e;
}

std::vector<ResPredCache> build_node_cache(const std::vector<Arg>& args, const Node& node,
                                           const std::vector<Node>& nodes, bool skip_conditional) {
  std::vector<ResPredCache> out;
  for (const Arg& a : args) {
    if (skip_conditional && a.condition) continue;
    const Tag t = a.value.tag();
    if (t != Tag::Res && t != Tag::Dep) continue;
    ResPredCache r;
    r.node = node.id;
    r.pred = pred_of(a);
    r.node_factor = node.factor;
    if (t == Tag::Res) {
      r.is_dependency_only = false;
      r.node_group_size = node.group_size;
      r.indexes = a.indexes;
      if (r.pred < nodes.size()) {
        r.pred_group_size = nodes[r.pred].group_size;
        r.pred_factor = nodes[r.pred].factor;
      }
    } else {
      r.is_dependency_only = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

GraphCompiled compile(GraphSpec&& spec, const GroupLookup& group_of) {
  GraphCompiled c;
  c.graph = std::move(spec.graph);
  c.objects = std::move(spec.objects);
  const Graph& g = c.graph;
  const auto& nodes = g.nodes;
  const size_t count = nodes.size();
  auto& cache = c.node_cache;
  cache.resize(count);

  const std::set<uint16_t> initial(g.initial_nodes.begin(), g.initial_nodes.end());

  // 1. Entries: argument plans, functions, conditions, basic fields.
  for (const Node& n : nodes) {
    VLOG_DEBUG(fmt::format("Creating node cache entry for node {} name {}", n.id, n.name));
    NodeCacheEntry& e = cache[n.id];
    e.is_network = n.name == kNetworkNode;
    if (!e.is_network) {
      e.arg_cache = build_arg_cache(n.args, c.objects, true, n.name);
      e.function = resolve_function(n.function);
      if (n.condition) {
        NodeConditionCache cc;
        cc.function_name = n.condition->function;
        cc.function = resolve_function(n.condition->function);
        cc.arg_cache = build_arg_cache(n.condition->args, c.objects, false, n.name);
        cc.operation = n.condition->operation;
        cc.value = n.condition->value;
        e.condition = std::move(cc);
      }
    } else {
      e.function = varek_types::default_pointer();
    }
    e.name = n.name;
    e.function_name = n.function;
    e.factor = n.factor;
    e.priority = n.priority;
    e.initial = !e.is_network && initial.count(n.id) != 0;
    e.condition_node = !e.is_network && g.condition_nodes.count(n.id) != 0;
    // Predecessor mask and count.
    for (const Arg& a : n.args) {
      if (!a.pred_node) continue;
      const uint16_t p = *a.pred_node;
      if (e.pred_mask.size() <= p) e.pred_mask.resize(p + 1u, 0);
      if (!e.pred_mask[p]) ++e.pred_count;
      e.pred_mask[p] = 1;
    }
  }

  const auto succ_of = [&](size_t p) -> const std::vector<uint16_t>& {
    static const std::vector<uint16_t> kNone;
    return p < g.successors.size() ? g.successors[p] : kNone;
  };

  // Whether node s reads p through a Res argument (its own or its condition's).
  const auto reads_result_of = [&](const Node& s, uint16_t p) {
    for (const Arg& a : s.args)
      if (is_res(a) && pred_of(a) == p) return true;
    if (s.condition)
      for (const Arg& a : s.condition->args)
        if (is_res(a) && pred_of(a) == p) return true;
    return false;
  };

  for (size_t p = 0; p < count; ++p) {
    NodeCacheEntry& e = cache[p];
    const auto& succ = succ_of(p);
    // 2. Successor count.
    e.successor_count = succ.size();
    // 3. No conditional successor.
    e.no_conditional_successor =
        std::none_of(succ.begin(), succ.end(), [&](uint16_t s) { return nodes[s].condition.has_value(); });
    // 4. Store result. Every node is checked, not only the successors: a
    // condition argument may read a node that feeds none of the arguments,
    // and its result must exist too.
    e.store_result = std::any_of(nodes.begin(), nodes.end(),
                                 [&](const Node& s) { return reads_result_of(s, static_cast<uint16_t>(p)); });
    // 5. Affinity group.
    e.affinity_group = group_of ? group_of(nodes[p].use_workers) : 0;
  }

  // 6. Fan-out.
  for (const Node& n : nodes) {
    NodeCacheEntry& e = cache[n.id];
    if (!e.no_conditional_successor || e.condition_node || e.is_network) continue;
    if (std::any_of(n.args.begin(), n.args.end(), is_barrier)) continue;
    const Arg* only = nullptr;
    int res = 0;
    for (const Arg& a : n.args)
      if (is_res(a)) {
        ++res;
        only = &a;
      }
    if (res != 1) continue;
    const uint16_t p = pred_of(*only);
    if (p < count && nodes[p].factor == n.factor && n.factor > 1) e.fan_out = true;
  }

  // Per-(successor, predecessor) tables. The range and direct tables shape
  // the edges and come from each predecessor's merged requirement, so the
  // edge delivers exactly what the successor counts. The group table also
  // maps single-index reads (the argument's group_by; the last one decides).
  auto range_table = std::make_shared<RangeTable>();
  auto group_table = std::make_shared<GroupTable>();
  auto direct_table = std::make_shared<DirectTable>();
  auto edge_group_table = std::make_shared<GroupTable>();
  for (const Node& s : nodes) {
    for (const Arg& a : s.args)
      if (a.pred_node && a.group_by && !a.indexes.empty()) (*group_table)[{s.id, *a.pred_node}] = *a.group_by;
    for (const PredRequirement& r : pred_requirements(nodes, s)) {
      const PairKey key{s.id, r.pred};
      if (r.range) (*range_table)[key] = *r.range;
      if (r.group_by) (*edge_group_table)[key] = *r.group_by;
      if (r.direct_offset) (*direct_table)[key] = *r.direct_offset;
      if (r.counted_by_edge())
        VLOG_DEBUG(fmt::format("node {} waits for {} through a merged edge (merged={}, regrouped={})", s.name,
                               nodes[r.pred].name, r.merged, r.regrouped));
    }
  }

  // 7. Read plans.
  for (const Node& n : nodes) {
    NodeCacheEntry& e = cache[n.id];
    if (e.is_network) continue;
    e.arg_cache.res_preds = build_node_cache(n.args, n, nodes, true);
    for (ResPredCache& r : e.arg_cache.res_preds) {
      if (r.is_dependency_only) continue;
      const auto it = group_table->find({n.id, r.pred});
      if (it != group_table->end()) r.table_group_by = it->second;
    }
    if (e.condition) {
      e.condition->arg_cache.res_preds = build_node_cache(n.condition->args, n, nodes, false);
      for (ResPredCache& r : e.condition->arg_cache.res_preds) {
        if (r.is_dependency_only) continue;
        const auto it = group_table->find({n.id, r.pred});
        if (it != group_table->end()) r.table_group_by = it->second;
      }
    }
  }

  // 8. Argument templates.
  const bool templates_off = arg_templates_disabled();
  for (const Node& n : nodes) {
    NodeCacheEntry& e = cache[n.id];
    e.unchecked = false;
    if (templates_off || e.is_network) continue;
    const auto& rp = e.arg_cache.res_preds;
    e.use_arg_template = std::none_of(rp.begin(), rp.end(), [&](const ResPredCache& r) {
      return !r.is_dependency_only && r.indexes.size() >= 2 && r.indexes.size() != n.factor;
    });
  }

  // 9. Successor arena.
  SuccessorArena& arena = c.successor_arena;
  arena.ranges.assign(count, {0, 0});
  for (size_t p = 0; p < count; ++p) {
    const auto start = static_cast<uint32_t>(arena.edges.size());
    for (uint16_t s : succ_of(p)) {
      const PairKey key{s, static_cast<uint16_t>(p)};
      SuccEdge edge;
      edge.modulus = static_cast<uint32_t>(nodes[s].factor);
      if (auto it = range_table->find(key); it != range_table->end()) {
        // Predecessor instances are never negative: a block reaching below 0
        // listens from instance 0.
        edge.low = static_cast<uint32_t>(std::max<int64_t>(it->second.first, 0));
        edge.high = static_cast<uint32_t>(std::max<int64_t>(it->second.second, 0));
      }
      if (auto it = edge_group_table->find(key); it != edge_group_table->end())
        edge.group_divisor = static_cast<uint32_t>(it->second);
      if (auto it = direct_table->find(key); it != direct_table->end()) {
        edge.direct_offset = static_cast<int32_t>(it->second);
        edge.direct = true;
      }
      edge.successor = s;
      edge.successor_is_conditional = cache[s].condition_node ? 1 : 0;
      edge.successor_is_fanout = cache[s].fan_out ? 1 : 0;
      arena.edges.push_back(edge);
    }
    arena.ranges[p] = {start, static_cast<uint32_t>(arena.edges.size()) - start};
  }

  // 10. Totals.
  for (const Node& n : nodes) c.largest_factor = std::max(c.largest_factor, n.factor);
  c.node_count = count;

  // Arguments that can make a worker wait for another task.
  analyse_waits(g, g.dependency_count_vec(), *range_table, *edge_group_table, *direct_table, cache, c.wait_risks);
  for (const WaitRisk& r : c.wait_risks) {
    VLOG_WARN("argument may wait for a predecessor result on a worker", kv("node", nodes[r.node].name),
              kv("arg", r.arg), kv("predecessor", r.pred < count ? nodes[r.pred].name : std::string("?")),
              kv("reason", r.reason));
  }

  c.range_table = std::move(range_table);
  c.group_table = std::move(group_table);
  c.direct_table = std::move(direct_table);
  c.plan_id = g_next_plan_id.fetch_add(1, std::memory_order_relaxed);
  return c;
}

}  // namespace varek_core
