#include "graph/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/stdout_status.hpp"
#include "graph/pred_requirement.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::graph";

using varek_types::Tag;

namespace {

std::string opt_text(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string quoted_name(const std::string& s) {
  std::string d = CmTypes::String(s).debug_text();  // String("...")
  return d.substr(7, d.size() - 8);
}

template <class T>
std::string list_text(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

}  // namespace

void Graph::add_node(Node node) {
  if (node.id != nodes.size()) fatal("assertion failed: node.id as usize == self.nodes.len()");
  std::vector<uint16_t> preds;
  for (const Arg& a : node.args) {
    if (a.pred_node && std::find(preds.begin(), preds.end(), *a.pred_node) == preds.end()) preds.push_back(*a.pred_node);
  }
  for (uint16_t p : preds) {
    if (successors.size() <= p) successors.resize(static_cast<size_t>(p) + 1);
    successors[p].push_back(node.id);
  }
  if (preds.empty()) {
    if (node.name != "$network")
      VLOG_DEBUG(fmt::format("Adding initial node: {} with id {} and factor {}", node.name, node.id, node.factor));
    initial_nodes.push_back(node.id);
  }
  bool conditional = node.condition.has_value() ||
                     std::any_of(node.args.begin(), node.args.end(), [](const Arg& a) { return a.condition.has_value(); });
  if (conditional) condition_nodes.insert(node.id);
  nodes.push_back(std::move(node));
}

void Graph::add_post_node(Node node) {
  if (!post_nodes) {
    if (node.id != 0) fatal("assertion failed: node.id == 0");
    post_nodes.emplace();
  } else if (node.id != post_nodes->size()) {
    fatal("assertion failed: node.id as usize == post_nodes.len()");
  }
  post_nodes->push_back(std::move(node));
}

void Graph::set_network_config(GraphNetworkConfig config) {
  network_config = std::make_shared<const GraphNetworkConfig>(std::move(config));
}

std::vector<uint64_t> Graph::dependency_count_vec() const {
  std::vector<uint64_t> counts;
  counts.reserve(nodes.size());
  for (const Node& node : nodes) {
    const uint64_t factor = node.factor;
    // Groups of the node's counter. Without a group divisor on its edge, a
    // predecessor's completion reaches every group; a node that releases
    // whole groups at once must then count it once per group, or a group is
    // released before the predecessor instances it waits for.
    const uint64_t num_groups = counter_groups(node).num_groups;
    const bool whole_groups = releases_whole_groups(nodes, node);

    // Amount one predecessor-fed argument contributes: only a gap-free block
    // with one index per instance of this node, covering part of the
    // predecessor, waits for fewer than all of the predecessor's instances.
    auto contribution = [&](const Arg& a) -> uint64_t {
      uint16_t p = *a.pred_node;
      if (p >= nodes.size()) fatalf("index out of bounds: the len is {} but the index is {}", nodes.size(), p);
      const uint64_t pred_factor = nodes[p].factor;
      return is_partial_block(a.indexes, factor, pred_factor) ? a.indexes.size() : pred_factor;
    };
    // Predecessors read by several arguments in different ways, or whose
    // group_by does not match the node's groups, count what their edge
    // delivers.
    const std::vector<PredRequirement> reqs = pred_requirements(nodes, node);
    auto merged = [&](uint16_t p) -> const PredRequirement* {
      for (const PredRequirement& r : reqs)
        if (r.pred == p && r.counted_by_edge()) return &r;
      return nullptr;
    };
    auto add_merged = [&](const PredRequirement& r, uint64_t& total) {
      const uint64_t adding = edge_contribution(nodes, node, r);
      VLOG_DEBUG(fmt::format(
          "DEPCOUNT EDGE: node={}, predecessor={}, merged={}, regrouped={}, dep_count_before={}, adding={}", node.name,
          nodes[r.pred].name, r.merged, r.regrouped, total, adding));
      total += adding;
    };

    uint64_t total = 0;
    std::vector<uint16_t> counted;
    auto first_time = [&](uint16_t p) {
      if (std::find(counted.begin(), counted.end(), p) != counted.end()) return false;
      counted.push_back(p);
      return true;
    };

    for (const Arg& a : node.args) {
      if (!a.value.is(Tag::Barrier) || !a.pred_node || !first_time(*a.pred_node)) continue;
      if (const PredRequirement* r = merged(*a.pred_node)) {
        add_merged(*r, total);
        continue;
      }
      uint64_t adding;
      if (a.group_by) {
        const uint64_t g = *a.group_by;
        const uint64_t num_barrier_groups = g == 0 ? 1 : a.indexes.size() / g;
        adding = g * num_barrier_groups;
        VLOG_DEBUG(fmt::format(
            "DEPCOUNT: node={}, factor={}, group_size={}, num_barrier_groups={}, group_by={}, indexes.len()={}, "
            "dep_count_before={}, adding={}",
            node.name, factor, opt_text(node.group_size), num_barrier_groups, g, a.indexes.size(), total, adding));
      } else {
        const uint64_t contributing = contribution(a);
        if (num_groups <= 1) {
          adding = contributing;
          VLOG_DEBUG(fmt::format(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={} (<=1), contributing={}, "
              "dep_count_before={}, adding={}",
              node.name, factor, opt_text(node.group_size), num_groups, contributing, total, adding));
        } else {
          adding = contributing * num_groups;
          VLOG_DEBUG(fmt::format(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={}, group_by=None, contributing={}, "
              "dep_count_before={}, adding={}",
              node.name, factor, opt_text(node.group_size), num_groups, contributing, total, adding));
        }
      }
      total += adding;
    }

    for (const Arg& a : node.args) {
      if (a.value.is(Tag::Barrier) || !a.pred_node || !first_time(*a.pred_node)) continue;
      if (const PredRequirement* r = merged(*a.pred_node)) {
        add_merged(*r, total);
        continue;
      }
      // For a node of several instances a read's group_by only picks
      // instances within groups: the edge delivers what the contribution
      // rule counts.
      total += (a.group_by && !a.indexes.empty() && factor <= 1) ? a.indexes.size()
                                                                 : contribution(a) * (whole_groups ? num_groups : 1);
    }

    const uint64_t threshold = factor == 0 ? 0 : total / factor;
    VLOG_DEBUG(fmt::format("DEPCOUNT FINAL: node={}, factor={}, total_dep_count={}, threshold={}", node.name, factor,
                           total, threshold));
    counts.push_back(total);
  }
  return counts;
}

std::vector<size_t> condition_arg_positions(const Node& node) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < node.args.size(); ++i)
    if (node.args[i].condition) positions.push_back(i);
  return positions;
}

std::vector<std::vector<size_t>> Graph::get_condition_indexes() const {
  std::vector<std::vector<size_t>> out;
  for (uint16_t id : condition_nodes) {
    if (id >= nodes.size()) fatalf("index out of bounds: the len is {} but the index is {}", nodes.size(), id);
    std::vector<size_t> positions = condition_arg_positions(nodes[id]);
    if (!positions.empty()) out.push_back(std::move(positions));
  }
  return out;
}

int64_t Graph::find_pred_index_wide(int64_t instance, int64_t offset, uint64_t pred_factor) {
  if (pred_factor == 0) fatal("Predecessor factor is 0 - check your graph configuration");
  // Wide arithmetic: the sum cannot overflow and the remainder keeps the
  // sign of the sum, so it always fits back into 64 bits.
  const __int128 sum = static_cast<__int128>(instance) + offset;
  return static_cast<int64_t>(sum % static_cast<__int128>(pred_factor));
}

std::string Graph::graph_text() const {
  std::string out = "Graph:\n";
  auto node_line = [&out](const Node& n) {
    out += fmt::format("  {}: {} ({})\n", n.id, quoted_name(n.name), n.factor);
  };
  for (const Node& n : nodes) node_line(n);
  if (!post_nodes) {
    out += "No post nodes.\n";
  } else {
    out += "Post Nodes:\n";
    for (const Node& n : *post_nodes) node_line(n);
  }
  out += "Initial Nodes: " + list_text(initial_nodes) + "\n";
  std::vector<std::string> succ;
  succ.reserve(successors.size());
  for (const auto& s : successors) succ.push_back(list_text(s));
  out += "Successors: " + list_text(succ) + "\n";
  return out;
}

void Graph::print_graph() const {
  logging::flush();
  (void)write_stdout(graph_text());  // a failure is noted for the end of the run
}

}  // namespace varek_core
