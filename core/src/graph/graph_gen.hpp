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
varek_types::Result<GraphNetworkConfig> parse_network_config(const NetworkConfigJson& cfg, const ObjectList& objects,
                                                             const ObjectNames& object_names,
                                                             const NodeNames& node_names, uint64_t workers);

}  // namespace varek_core::graph_gen
