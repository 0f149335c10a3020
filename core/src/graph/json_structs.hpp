#pragma once
// Records of a graph file, read in one pass from its JSON text.
//
// parse_graph_file (graph_file_reader.cpp) reads them from the positioned
// tree of json_tree.hpp; Factor::resolve is in factor.cpp.
//
// Errors read like those of a typed JSON reader: a message followed by
// " at line L column C" (for example "missing field `name` at line 3 column 5").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "varek_types/cm_types.hpp"
#include "varek_types/result.hpp"

namespace varek_core {

using ObjectList = std::vector<std::vector<varek_types::CmTypes>>;
using ObjectNames = std::unordered_map<std::string, size_t>;

// First value of an object as a non-negative integer: the signed integer
// variants holding a value >= 0 (Isize excluded) and every unsigned variant;
// 128-bit values keep their low 64 bits.
std::optional<uint64_t> non_negative_integer(const varek_types::CmTypes& v);

// A replication count: a non-negative integer, or the name of a variable.
struct Factor {
  std::variant<uint64_t, std::string> value;

  static Factor number(uint64_t n) { return Factor{n}; }
  static Factor variable(std::string name) { return Factor{std::move(name)}; }

  // "$workers" is the worker count; any other name must be an object whose
  // first value is a non-negative integer.
  varek_types::Result<uint64_t> resolve(const ObjectList& objects, const ObjectNames& names,
                                        uint64_t workers) const;
  friend bool operator==(const Factor&, const Factor&) = default;
};

struct ConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
};

struct PredJson {
  std::string name;
  std::string indexes;
  std::optional<Factor> group_by;
};

struct ArgJson {
  std::string type;
  std::optional<std::string> value;
  std::optional<ConditionJson> condition;
  std::optional<PredJson> predecessor;
};

struct LoopJson {
  std::string name;
  std::optional<Factor> factor;
};

struct NodeConditionJson {
  std::string function;
  std::vector<ArgJson> args;
  std::string operation;
  std::string value;
  std::string value_type;
};

struct NodeJson {
  std::string name;
  std::optional<Factor> factor;
  std::string function;
  std::optional<LoopJson> loop;
  std::optional<std::vector<ArgJson>> loop_args;
  std::vector<ArgJson> args;
  std::optional<Factor> group_size;
  std::optional<NodeConditionJson> condition;
  std::optional<std::string> priority;
  std::optional<std::string> use_workers;
};

struct ArgInit {
  std::string type;
  std::string value;
};

struct InitJson {
  std::string name;
  std::optional<Factor> factor;
  std::vector<ArgInit> args;
  std::optional<std::string> function;
};

struct IndexFunctionJson {
  std::string function;
  std::vector<ArgJson> args;
};

struct NetworkConfigJson {
  std::string socket_type;
  Factor num_sockets;
  Factor packet_length;
  Factor frame_packets;  // also accepted as "stream_packets"
  uint64_t buffer_depth = 128;
  std::string address;
  Factor start_port;
  std::string extract_packet_func;
  std::string id_function;
  IndexFunctionJson index_function;
};

struct GraphFile {
  std::vector<InitJson> initializations;
  std::vector<NodeJson> nodes;
  std::optional<std::vector<NodeJson>> post_nodes;
  std::optional<NetworkConfigJson> network_config;
};

// Reads a whole graph file. The text must be UTF-8 and hold exactly one JSON
// object (white space may follow it).
varek_types::Result<GraphFile> parse_graph_file(std::string_view text);

}  // namespace varek_core
