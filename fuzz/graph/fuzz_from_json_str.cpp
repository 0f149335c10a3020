// Fuzzes the graph loader with arbitrary graph file text. Loaded graphs must
// satisfy the model's invariants, and the model's derived views must work on
// whatever the loader accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/graph_gen.hpp"

using namespace varek_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = graph_gen::from_json_str(text, 4);
  if (!r.ok()) {
    if (r.error().empty()) std::abort();  // every refusal explains itself
    return 0;
  }
  const Graph& g = r->graph;
  // Counts that size per-instance tables stay within the loader's bound.
  constexpr uint64_t kMax = graph_gen::kMaxInstances;
  auto bounded = [&](const Node& n) {
    if (n.factor > kMax || n.loop_factor > kMax || n.group_size.value_or(0) > kMax) std::abort();
    for (const Arg& a : n.args)
      if (a.group_by.value_or(0) > kMax) std::abort();
  };
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    if (n.id != i) std::abort();
    bounded(n);
    for (const Arg& a : n.args)
      if (a.pred_node && *a.pred_node >= n.id) std::abort();  // predecessors come first
  }
  if (g.post_nodes)
    for (const Node& n : *g.post_nodes) bounded(n);
  if (const auto& nc = g.network_config) {
    if (nc->frame_packets > kMax || nc->buffer_depth > kMax || nc->num_sockets > graph_gen::kMaxSockets ||
        nc->packet_length > graph_gen::kMaxPacketLength)
      std::abort();
  }
  for (uint16_t id : g.initial_nodes)
    if (id >= g.nodes.size()) std::abort();
  for (const auto& succ : g.successors)
    for (uint16_t id : succ)
      if (id >= g.nodes.size()) std::abort();
  if (r->objects.size() < 2) std::abort();

  auto counts = g.dependency_count_vec();
  if (counts.size() != g.nodes.size()) std::abort();
  (void)g.get_condition_indexes();
  if (g.graph_text().empty()) std::abort();
  return 0;
}
