#pragma once
// The loaded graph model: nodes, arguments and the edges derived from them.
// Built once by the loader on one thread, read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/worker_range.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

using varek_types::CmTypes;
using varek_types::NodeFn;

enum class ConditionOp : uint8_t { Eq, Neq, Gt, Lt };
// "Eq", "Neq", "Gt", "Lt" (the graph file's spelling).
inline const char* condition_op_name(ConditionOp op) {
  switch (op) {
    case ConditionOp::Eq: return "Eq";
    case ConditionOp::Neq: return "Neq";
    case ConditionOp::Gt: return "Gt";
    case ConditionOp::Lt: return "Lt";
  }
  return "?";
}

struct ArgCondition {
  ConditionOp operation;
  CmTypes value;
};

struct Arg {
  // Dep/Res/Ref with the predecessor id, Barrier with its decimal text, a
  // constant, or None.
  CmTypes value;
  std::optional<uint16_t> pred_node;
  std::vector<int64_t> indexes;  // predecessor instances; empty for constants
  std::optional<uint64_t> group_by;
  std::optional<ArgCondition> condition;
};

struct NodeCondition {
  std::string function;
  std::vector<Arg> args;
  ConditionOp operation;
  CmTypes value;
};

struct Node {
  uint16_t id = 0;
  std::string name;
  std::string function;
  uint64_t factor = 1;
  std::optional<uint64_t> group_size;
  std::vector<Arg> args;
  std::optional<std::string> loop_name;
  uint64_t loop_factor = 1;
  std::optional<std::vector<Arg>> loop_args;
  std::optional<NodeCondition> condition;
  uint8_t priority = 1;  // 0 high, 1 normal, 2 low
  std::optional<WorkerRangeSpec> use_workers;
};

enum class SocketType : uint8_t { Udp };

struct GraphNetworkConfig {
  SocketType socket_type = SocketType::Udp;
  std::string address;
  uint64_t start_port = 0;
  uint64_t num_sockets = 0;
  uint64_t packet_length = 0;
  uint64_t frame_packets = 0;
  uint64_t buffer_depth = 128;
  std::optional<NodeFn> id_function;
  std::optional<NodeFn> index_function;
  std::optional<NodeFn> extract_packet_func;
  std::vector<Arg> index_args;
};

class Graph {
 public:
  std::vector<Node> nodes;
  std::vector<uint16_t> initial_nodes;
  std::vector<std::vector<uint16_t>> successors;
  std::optional<std::vector<Node>> post_nodes;
  std::set<uint16_t> condition_nodes;
  std::shared_ptr<const GraphNetworkConfig> network_config;

  void add_node(Node node);
  void add_post_node(Node node);
  void set_network_config(GraphNetworkConfig config);

  // Predecessor completions each node waits for in one frame, in id order.
  std::vector<uint64_t> dependency_count_vec() const;
  // Positions of conditional arguments, one list per node with any.
  std::vector<std::vector<size_t>> get_condition_indexes() const;
  // (i + d) remainder F with the sign of i + d; F = 0 is fatal. Inline: the
  // executor calls it for every predecessor-fed argument.
  static int64_t find_pred_index(int64_t instance, int64_t offset, uint64_t pred_factor) {
    int64_t sum;
    if (pred_factor != 0 && pred_factor <= static_cast<uint64_t>(INT64_MAX) &&
        !__builtin_add_overflow(instance, offset, &sum)) {
      // Most reads land inside the predecessor's range: no division (a
      // negative sum is out of that range as an unsigned number).
      if (static_cast<uint64_t>(sum) < pred_factor) return sum;
      return sum % static_cast<int64_t>(pred_factor);
    }
    return find_pred_index_wide(instance, offset, pred_factor);
  }
  // The rare cases: a zero factor, or operands beyond 64-bit arithmetic.
  static int64_t find_pred_index_wide(int64_t instance, int64_t offset, uint64_t pred_factor);
  // Writes the graph summary to standard output.
  void print_graph() const;
  std::string graph_text() const;  // the text print_graph writes
};

// Positions of the node's arguments that carry a condition, ascending.
std::vector<size_t> condition_arg_positions(const Node& node);

// Graph plus the initialised objects, indexed by object number.
struct GraphSpec {
  Graph graph;
  std::vector<std::vector<CmTypes>> objects;
};

}  // namespace varek_core
