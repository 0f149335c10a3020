#pragma once
// Graph loader: graph file -> GraphSpec (graph model plus objects).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/graph.hpp"
#include "graph/json_structs.hpp"
#include "varek_types/result.hpp"

namespace varek_core::graph_gen {

using NodeNames = std::unordered_map<std::string, uint16_t>;

// Largest number of predecessor instances one index range may name.
inline constexpr uint64_t kMaxRangeIndexes = uint64_t{1} << 20;
// Largest count a graph file may give for anything that becomes a number of
// instances or sizes per-instance tables: a node's factor, loop factor and
// group_size, a predecessor's group_by, the network's frame_packets (the
// factor of "$network") and buffer_depth. A few bytes of text can ask for any
// count; refusing at load beats dying in an allocation later.
inline constexpr uint64_t kMaxInstances = uint64_t{1} << 20;
// Ports are 16-bit: no port range holds more sockets than this.
inline constexpr uint64_t kMaxSockets = uint64_t{1} << 16;
// Largest UDP datagram.
inline constexpr uint64_t kMaxPacketLength = 65535;

varek_types::Result<GraphSpec> from_json(const std::string& path, uint64_t workers);
varek_types::Result<GraphSpec> from_json_str(std::string_view text, uint64_t workers);

varek_types::Result<Node> parse_single_node(const NodeJson& node, const ObjectList& objects,
                                            const ObjectNames& object_names, const NodeNames& node_names,
                                            uint64_t workers);
varek_types::Result<Arg> parse_arg(const ArgJson& arg, const ObjectList& objects, const ObjectNames& object_names,
                                   const NodeNames& node_names, uint64_t workers);
// Predecessor instances named by an index expression: "1, 2, 5", "0-3",
// "0-n" (object end, exclusive) or a single index / object name.
varek_types::Result<std::vector<int64_t>> parse_predecessor(std::string_view indexes, std::string_view pred_name,
                                                            const ObjectList& objects,
                                                            const ObjectNames& object_names);
// Warnings for conditions that can never pass: values have no ordering, so
// Gt and Lt never hold. One text per such condition of the node (its own
// condition and its arguments'), naming the node.
std::vector<std::string> never_passing_conditions(const Node& node);
// Warnings for conditions that are never evaluated: conditions are checked
// when an instance is released by its predecessors, and a start node (no
// argument fed by a predecessor) and a post node are never released, so all
// their instances run. One text per such condition (the node's own and its
// arguments'), naming the node.
std::vector<std::string> never_evaluated_conditions(const Node& node, bool post_node);

varek_types::Result<GraphNetworkConfig> parse_network_config(const NetworkConfigJson& cfg, const ObjectList& objects,
                                                             const ObjectNames& object_names,
                                                             const NodeNames& node_names, uint64_t workers);

}  // namespace varek_core::graph_gen
