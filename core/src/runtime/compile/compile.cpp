#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "graph/pred_requirement.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/compile/wait_analysis.hpp"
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

namespace {

const std::vector<uint16_t>& successors_of(const Graph& g, size_t p) {
  static const std::vector<uint16_t> kNone;
  return p < g.successors.size() ? g.successors[p] : kNone;
}

// Per node: whether some node reads its result through a Res argument (its
// own or its condition's). One pass over every argument: asking each node
// about each predecessor would be quadratic in the node count.
std::vector<uint8_t> result_readers(const std::vector<Node>& nodes) {
  std::vector<uint8_t> read(nodes.size(), 0);
  const auto mark = [&](const std::vector<Arg>& args) {
    for (const Arg& a : args)
      if (is_res(a) && pred_of(a) < read.size()) read[pred_of(a)] = 1;
  };
  for (const Node& s : nodes) {
    mark(s.args);
    if (s.condition) mark(s.condition->args);
  }
  return read;
}

// One entry per node: argument plans, functions, conditions, basic fields.
std::vector<NodeCacheEntry> node_entries(const Graph& g, const std::vector<std::vector<CmTypes>>& objects) {
  std::vector<NodeCacheEntry> cache(g.nodes.size());
  const std::set<uint16_t> initial(g.initial_nodes.begin(), g.initial_nodes.end());
  for (const Node& n : g.nodes) {
    VLOG_DEBUG(fmt::format("Creating node cache entry for node {} name {}", n.id, n.name));
    NodeCacheEntry& e = cache[n.id];
    e.is_network = n.name == kNetworkNode;
    if (!e.is_network) {
      e.arg_cache = build_arg_cache(n.args, objects, true, n.name);
      e.function = resolve_function(n.function);
      if (n.condition) {
        NodeConditionCache cc;
        cc.function_name = n.condition->function;
        cc.function = resolve_function(n.condition->function);
        cc.arg_cache = build_arg_cache(n.condition->args, objects, false, n.name);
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
  }
  return cache;
}

// The flags that depend on the node's successors and readers, and its worker group.
void set_successor_flags(std::vector<NodeCacheEntry>& cache, const Graph& g, const GroupLookup& group_of) {
  const auto& nodes = g.nodes;
  const std::vector<uint8_t> read = result_readers(nodes);
  for (size_t p = 0; p < cache.size(); ++p) {
    NodeCacheEntry& e = cache[p];
    const auto& succ = successors_of(g, p);
    e.no_conditional_successor =
        std::none_of(succ.begin(), succ.end(), [&](uint16_t s) { return nodes[s].condition.has_value(); });
    // Every reader counts, not only the successors: a condition argument may
    // read a node that feeds none of the arguments, and its result must exist
    // too.
    e.store_result = read[p] != 0;
    e.affinity_group = group_of ? group_of(nodes[p].use_workers) : 0;
  }
}

// Per node: 1 when it is fed one-to-one by fan-out (its only Res argument
// reads a predecessor of the same factor > 1, and not the instance that
// released it; no barrier argument, not a
// condition node, no conditional successor, not "$network"). Copied into the
// edges that feed it.
std::vector<uint8_t> fan_out_nodes(const Graph& g, const std::vector<NodeCacheEntry>& cache) {
  const auto& nodes = g.nodes;
  std::vector<uint8_t> fan_out(nodes.size(), 0);
  for (const Node& n : nodes) {
    const NodeCacheEntry& e = cache[n.id];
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
    // A read of the releasing instance (as many indexes as instances) needs
    // each instance's own releasing completion, which one bulk task for the
    // whole node does not carry.
    if (only->indexes.size() >= 2 && only->indexes.size() == n.factor) continue;
    const uint16_t p = pred_of(*only);
    if (p < nodes.size() && nodes[p].factor == n.factor && n.factor > 1) fan_out[n.id] = 1;
  }
  return fan_out;
}

// The group_by of every grouped read, keyed by (node, predecessor); the last
// argument on the pair decides. The executor's group rule reads it.
GroupTable read_group_table(const std::vector<Node>& nodes) {
  GroupTable table;
  for (const Node& s : nodes)
    for (const Arg& a : s.args)
      if (a.pred_node && a.group_by && !a.indexes.empty()) table[{s.id, *a.pred_node}] = *a.group_by;
  return table;
}

void copy_table_group_by(std::vector<ResPredCache>& reads, uint16_t node, const GroupTable& read_groups) {
  for (ResPredCache& r : reads) {
    if (r.is_dependency_only) continue;
    const auto it = read_groups.find({node, r.pred});
    if (it != read_groups.end()) r.table_group_by = it->second;
  }
}

// How each node (and its condition) reads its predecessors.
void add_read_plans(std::vector<NodeCacheEntry>& cache, const std::vector<Node>& nodes,
                    const GroupTable& read_groups) {
  for (const Node& n : nodes) {
    NodeCacheEntry& e = cache[n.id];
    if (e.is_network) continue;
    e.arg_cache.res_preds = build_node_cache(n.args, n, nodes, true);
    copy_table_group_by(e.arg_cache.res_preds, n.id, read_groups);
    if (e.condition) {
      e.condition->arg_cache.res_preds = build_node_cache(n.condition->args, n, nodes, false);
      copy_table_group_by(e.condition->arg_cache.res_preds, n.id, read_groups);
    }
  }
}

// A node keeps a per-thread argument template unless templates are disabled
// or one of its reads names several instances, but not one per instance.
void choose_arg_templates(std::vector<NodeCacheEntry>& cache, const std::vector<Node>& nodes) {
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
}

// Whether an argument of `n` (or of its condition) reads the instance that
// released it: a `$res` with as many indexes, at least two, as `n` has instances.
bool reads_releasing_instance(const Node& n) {
  const auto reads = [&](const Arg& a) {
    return a.value.is(varek_types::Tag::Res) && a.indexes.size() >= 2 && a.indexes.size() == n.factor;
  };
  return std::any_of(n.args.begin(), n.args.end(), reads) ||
         (n.condition && std::any_of(n.condition->args.begin(), n.condition->args.end(), reads));
}

// Each node's successor edges, flat and in predecessor id order.
SuccessorArena build_successor_arena(const Graph& g, const EdgeTables& tables,
                                     const std::vector<NodeCacheEntry>& cache, const std::vector<uint8_t>& fan_out) {
  const auto& nodes = g.nodes;
  const size_t count = nodes.size();
  SuccessorArena arena;
  arena.ranges.assign(count, {0, 0});
  for (size_t p = 0; p < count; ++p) {
    const auto start = static_cast<uint32_t>(arena.edges.size());
    for (uint16_t s : successors_of(g, p)) {
      const PairKey key{s, static_cast<uint16_t>(p)};
      SuccEdge edge;
      edge.modulus = static_cast<uint32_t>(nodes[s].factor);
      if (auto it = tables.range.find(key); it != tables.range.end()) {
        // Predecessor instances are never negative: a block reaching below 0
        // listens from instance 0.
        edge.low = static_cast<uint32_t>(std::max<int64_t>(it->second.first, 0));
        edge.high = static_cast<uint32_t>(std::max<int64_t>(it->second.second, 0));
      }
      if (auto it = tables.group.find(key); it != tables.group.end())
        edge.group_divisor = static_cast<uint32_t>(it->second);
      if (auto it = tables.direct.find(key); it != tables.direct.end()) {
        edge.direct_offset = static_cast<int32_t>(it->second);
        edge.direct = true;
      }
      edge.successor = s;
      edge.successor_is_conditional = cache[s].condition_node ? 1 : 0;
      edge.successor_is_fanout = fan_out[s];
      edge.successor_reads_releasing = reads_releasing_instance(nodes[s]) ? 1 : 0;
      arena.edges.push_back(edge);
    }
    arena.ranges[p] = {start, static_cast<uint32_t>(arena.edges.size()) - start};
  }
  return arena;
}

// Marks the edges whose successor instance needs exactly one arrival, this
// edge's: a successor of factor 1 with a single dependency, or a one-to-one
// edge into a successor whose instances each wait for one predecessor
// instance. Conditional nodes on either side keep the counter (their
// instances may be handed back and released again), and so do barrier,
// grouped and fan-out successors (they release whole groups or count blocks).
// Edges into a successor with one counter group that releases all of it at
// zero (one instance waiting for several arrivals, a barrier node of one
// group, or a node fed by fewer arrivals than it has instances) are marked
// countdown_whole.
void mark_sole_arrivals(SuccessorArena& arena, const Graph& g) {
  const auto& nodes = g.nodes;
  const std::vector<uint64_t> totals = g.dependency_count_vec();
  const auto conditional = [](const Node& n) {
    return n.condition.has_value() ||
           std::any_of(n.args.begin(), n.args.end(), [](const Arg& a) { return a.condition.has_value(); });
  };
  for (size_t p = 0; p < nodes.size() && p < arena.ranges.size(); ++p) {
    if (conditional(nodes[p])) continue;
    const auto [start, count] = arena.ranges[p];
    for (uint32_t k = start; k < start + count; ++k) {
      SuccEdge& e = arena.edges[k];
      const Node& s = nodes[e.successor];
      const uint64_t total = e.successor < totals.size() ? totals[e.successor] : 0;
      if (conditional(s) || e.successor_is_conditional || e.successor_is_fanout || e.group_divisor != 0) continue;
      if (s.factor == 0 || total == 0) continue;
      const DependencyShape shape = dependency_shape(nodes, s, total, false);
      // Released whole at zero: one instance, a barrier, or fewer arrivals
      // than instances (each instance then waits for all of them).
      // A barrier node of one instance counts down whole even from one arrival.
      if (!shape.is_condition && shape.num_groups == 1 && shape.deps_per_group == total &&
          (s.factor == 1 ? total > 1 || shape.has_barrier : shape.has_barrier || shape.deps_per_instance == 0)) {
        e.countdown_whole = true;
        e.whole_count = static_cast<uint32_t>(total);
        continue;
      }
      if (total != s.factor) continue;
      if (shape.has_barrier || shape.is_condition || shape.num_groups != 1 || shape.deps_per_instance != 1) continue;
      e.sole_arrival = s.factor == 1 || (e.direct && nodes[p].factor == s.factor);
    }
  }
}

void log_wait_risks(const Graph& g, const std::vector<WaitRisk>& risks) {
  const auto& nodes = g.nodes;
  for (const WaitRisk& r : risks) {
    VLOG_WARN("argument may wait for a predecessor result on a worker", kv("node", nodes[r.node].name),
              kv("arg", r.arg), kv("predecessor", r.pred < nodes.size() ? nodes[r.pred].name : std::string("?")),
              kv("reason", r.reason));
  }
}

}  // namespace

EdgeTables edge_tables(const std::vector<Node>& nodes) {
  EdgeTables t;
  for (const Node& s : nodes) {
    for (const PredRequirement& r : pred_requirements(nodes, s)) {
      const PairKey key{s.id, r.pred};
      if (r.range) t.range[key] = *r.range;
      if (r.group_by) t.group[key] = *r.group_by;
      if (r.direct_offset) t.direct[key] = *r.direct_offset;
      if (r.counted_by_edge())
        VLOG_DEBUG(fmt::format("node {} waits for {} through a merged edge (merged={}, regrouped={})", s.name,
                               nodes[r.pred].name, r.merged, r.regrouped));
    }
  }
  return t;
}

GraphCompiled compile(GraphSpec&& spec, const GroupLookup& group_of) {
  GraphCompiled c;
  c.graph = std::move(spec.graph);
  c.objects = std::move(spec.objects);
  const Graph& g = c.graph;

  c.node_cache = node_entries(g, c.objects);
  set_successor_flags(c.node_cache, g, group_of);
  const std::vector<uint8_t> fan_out = fan_out_nodes(g, c.node_cache);
  // The edges deliver exactly what each successor counts: they are shaped by
  // the predecessor's merged requirement, not by single arguments.
  const EdgeTables edges = edge_tables(g.nodes);
  add_read_plans(c.node_cache, g.nodes, read_group_table(g.nodes));
  choose_arg_templates(c.node_cache, g.nodes);
  c.successor_arena = build_successor_arena(g, edges, c.node_cache, fan_out);
  mark_sole_arrivals(c.successor_arena, g);
  c.node_count = g.nodes.size();
  log_wait_risks(g, find_wait_risks(g, edges));
  c.plan_id = g_next_plan_id.fetch_add(1, std::memory_order_relaxed);
  return c;
}

}  // namespace varek_core
