/*
 * Turns the JSON text of a graph file into a GraphSpec: the object lists plus a Graph whose names
 * have been replaced by numbers. from_json reads the file and hands its text to from_json_str,
 * which builds the objects first, then the optional network entry, the main nodes and finally the
 * post nodes. That order matters, because each step looks names up in the object and node tables
 * filled by the steps before it. Each node passes through parse_single_node, which uses parse_arg
 * and parse_predecessor for its arguments. The first error ends the load and comes back as text,
 * while conditions that can have no effect only log a warning.
 */
#include "graph/graph_gen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "graph/obj_gen.hpp"
#include "graph/text_pieces.hpp"
#include "varek_types/parsers.hpp"

namespace varek_core::graph_gen {

static constexpr std::string_view kLogTarget = "varek_core::graph_gen";

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Result;

namespace {

// System message followed by the number, so ENOENT reads "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

using text::split;
using text::trim;

// Decimal integer with an optional sign, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is cut off here. The second test
  // keeps "+-5" from passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x" or "3 ", and ec also covers numbers outside
  // the 64-bit range, so a bad bound is never shortened or clamped.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Value of a named object used as an index bound. nullopt: not an object.
struct ObjectNumber {
  // Three outcomes stay apart: found is false for an unknown name, found without a value means the
  // object's first value is not a non-negative integer, and both set gives a usable bound. Callers
  // word a different error for each of the first two.
  bool found = false;
  std::optional<uint64_t> value;
};
// Only the first value of the object counts as the bound. An object with an empty list is an error
// here, which also keeps front() off an empty vector.
Result<ObjectNumber> object_number(std::string_view name, const ObjectList& objects, const ObjectNames& names) {
  auto it = names.find(std::string(name));
  if (it == names.end()) return ObjectNumber{};
  const auto& values = objects[it->second];
  if (values.empty()) return Err{fmt::format("Object '{}' holds no values", name)};
  return ObjectNumber{true, non_negative_integer(values.front())};
}

// Exact, case-sensitive match with the spellings condition_op_name prints; "eq" is refused.
Result<ConditionOp> parse_operation(const std::string& op) {
  if (op == "Eq") return ConditionOp::Eq;
  if (op == "Neq") return ConditionOp::Neq;
  if (op == "Gt") return ConditionOp::Gt;
  if (op == "Lt") return ConditionOp::Lt;
  return Err{fmt::format("Invalid condition operation '{}'", op)};
}

// Keeps the order of the file, so position i in the result is argument i of the node, which the
// condition warnings rely on. The first argument that fails ends the list.
Result<std::vector<Arg>> parse_args(const std::vector<ArgJson>& args, const ObjectList& objects,
                                    const ObjectNames& object_names, const NodeNames& node_names, uint64_t workers) {
  std::vector<Arg> out;
  out.reserve(args.size());
  for (const ArgJson& a : args) {
    auto arg = parse_arg(a, objects, object_names, node_names, workers);
    if (!arg) return Err{std::move(arg).error()};
    out.push_back(std::move(*arg));
  }
  return out;
}

// An absent factor means one instance. A factor that is written may be a number or a name, which
// Factor::resolve settles against the objects and the worker count.
Result<uint64_t> resolve(const std::optional<Factor>& f, const ObjectList& objects, const ObjectNames& names,
                         uint64_t workers) {
  if (!f) return uint64_t{1};
  return f->resolve(objects, names, workers);
}

// Refusal of a count beyond `limit`; `owner` says whose count it is
// ("Node 'a'", "Network configuration").
std::optional<std::string> over_limit(std::string_view owner, std::string_view what, uint64_t value,
                                      uint64_t limit) {
  // The limit itself is allowed. Zero passes as well, since only the upper bound is tested.
  if (value <= limit) return std::nullopt;
  return fmt::format("{} has {} {}; at most {} is supported", owner, what, value, limit);
}

// The operators that need an order between two values; never_passing_conditions reports these.
bool ordered(ConditionOp op) { return op == ConditionOp::Gt || op == ConditionOp::Lt; }

}  // namespace

// Turns the index text into a list of predecessor instances. It has three forms, tried in this
// order: a comma list such as "0,2,5", a range such as "0-3", and a single number or object name.
Result<std::vector<int64_t>> parse_predecessor(std::string_view text, std::string_view pred,
                                               const ObjectList& objects, const ObjectNames& names) {
  std::vector<int64_t> out;
  // Commas are looked for before the minus sign, so a list may hold negative entries: "-1,0" gives
  // -1 and 0, where the range branch would cut it at the minus. List entries must be written
  // numbers; object names are not looked up here.
  if (text.find(',') != std::string_view::npos) {
    for (std::string_view piece : split(text, ',')) {
      piece = trim(piece);
      auto v = parse_i64(piece);
      if (!v) return Err{fmt::format("Invalid index '{}' in predecessor '{}'", piece, pred)};
      out.push_back(*v);
    }
    return out;
  }

  if (text.find('-') != std::string_view::npos) {
    auto parts = split(text, '-');
    // 128 bits hold both the full unsigned range of an object value and the + 1 on a written end
    // of INT64_MAX, so neither the bounds nor their difference can overflow.
    __int128 start, end;
    if (auto v = parse_i64(parts[0])) {
      start = *v;
    } else {
      auto obj = object_number(parts[0], objects, names);
      if (!obj) return Err{std::move(obj).error()};
      if (!obj->found) return Err{fmt::format("Invalid range start '{}' in predecessor '{}'", parts[0], pred)};
      if (!obj->value) return Err{fmt::format("Range start '{}' is not a valid non-negative integer", parts[0])};
      start = *obj->value;
    }
    // The two kinds of end differ by one so that an object can hold a count. "0-3" gives end 4 and
    // the indexes 0, 1, 2, 3; "0-n" with n holding 4 gives the same four.
    if (auto v = parse_i64(parts[1])) {
      end = static_cast<__int128>(*v) + 1;  // a written end is inclusive
    } else {
      auto obj = object_number(parts[1], objects, names);
      if (!obj) return Err{std::move(obj).error()};
      if (!obj->found) return Err{fmt::format("Invalid range end '{}' in predecessor '{}'", parts[1], pred)};
      if (!obj->value) return Err{fmt::format("Range end '{}' is not a valid non-negative integer", parts[1])};
      end = *obj->value;  // an object end is exclusive
    }
    // Tested before the reserve and the loop, so a huge range is refused without allocating memory
    // for it. As end is exclusive here, end - start is the number of indexes.
    if (end - start > static_cast<__int128>(kMaxRangeIndexes)) {
      return Err{fmt::format("Range '{}' in predecessor '{}' names more than {} indexes", text, pred,
                             kMaxRangeIndexes)};
    }
    // A range that runs backwards is not an error: "5-3" has start 5 and end 4, so the loop does
    // not run and the list stays empty. The test also keeps a negative difference from becoming a
    // huge size_t.
    if (start < end) out.reserve(static_cast<size_t>(end - start));
    for (__int128 i = start; i < end; ++i) out.push_back(static_cast<int64_t>(i));
    return out;
  }

  // A written number wins over an object of the same name. Otherwise the object's first value is
  // the index itself, not a count as at the end of a range.
  if (auto v = parse_i64(text)) {
    out.push_back(*v);
    return out;
  }
  auto obj = object_number(text, objects, names);
  if (!obj) return Err{std::move(obj).error()};
  if (!obj->found) return Err{fmt::format("Invalid index '{}' in predecessor '{}'", text, pred)};
  if (!obj->value) return Err{fmt::format("Index ref '{}' is not a valid non-negative integer", text)};
  out.push_back(static_cast<int64_t>(*obj->value));
  return out;
}

// An argument takes its value from one of three sources: a predecessor if one is given, in which
// case a.value is ignored, else a.value, else None. The condition is read first and applies to all
// three.
Result<Arg> parse_arg(const ArgJson& a, const ObjectList& objects, const ObjectNames& object_names,
                      const NodeNames& node_names, uint64_t workers) {
  Arg arg;
  if (a.condition) {
    auto op = parse_operation(a.condition->operation);
    if (!op) return Err{std::move(op).error()};
    // The value to compare with is converted as written; unlike a.value below, it is not looked up
    // among the objects.
    auto v = varek_types::string_to_cmtype(a.condition->value_type, a.condition->value);
    if (!v) return Err{v.error().to_string()};
    arg.condition = ArgCondition{*op, std::move(*v)};
  }

  if (a.predecessor) {
    const PredJson& p = *a.predecessor;
    // node_names holds only nodes already added, so a predecessor must stand earlier in the file
    // and a node cannot name itself. This keeps the main nodes free of cycles.
    auto it = node_names.find(p.name);
    if (it == node_names.end()) return Err{fmt::format("Unknown predecessor node '{}'", p.name)};
    auto idx = parse_predecessor(p.indexes, p.name, objects, object_names);
    if (!idx) return Err{std::move(idx).error()};
    arg.indexes = std::move(*idx);
    if (p.group_by) {
      auto g = p.group_by->resolve(objects, object_names, workers);
      if (!g) return Err{std::move(g).error()};
      if (auto e = over_limit(fmt::format("Predecessor '{}'", p.name), "group_by", *g, kMaxInstances))
        return Err{std::move(*e)};
      arg.group_by = *g;
    }
    // The predecessor's id, not its name, becomes the payload of the typed value: a predecessor
    // with id 3 is converted from the text "3". pred_node repeats the id for code that needs it
    // without unpacking the value.
    auto v = varek_types::string_to_cmtype(a.type, std::to_string(it->second));
    if (!v) return Err{v.error().to_string()};
    arg.value = std::move(*v);
    arg.pred_node = it->second;
    return arg;
  }

  if (!a.value) {
    arg.value = CmTypes::None();
    return arg;
  }
  // A text that names an object is replaced by that object's number, so an object stored at
  // position 2 is converted from "2". The lookup comes first, so an object name hides a literal of
  // the same spelling.
  auto obj = object_names.find(*a.value);
  auto v = obj != object_names.end() ? varek_types::string_to_cmtype(a.type, std::to_string(obj->second))
                                     : varek_types::string_to_cmtype(a.type, *a.value);
  if (!v) return Err{v.error().to_string()};
  arg.value = std::move(*v);
  return arg;
}

// Builds a node without adding it to the graph or to node_names. The caller does both and sets the
// id, for which 0 is only a placeholder here.
Result<Node> parse_single_node(const NodeJson& nj, const ObjectList& objects, const ObjectNames& object_names,
                               const NodeNames& node_names, uint64_t workers) {
  Node node;
  auto args = parse_args(nj.args, objects, object_names, node_names, workers);
  if (!args) return Err{std::move(args).error()};
  node.args = std::move(*args);
  if (nj.loop_args) {
    auto la = parse_args(*nj.loop_args, objects, object_names, node_names, workers);
    if (!la) return Err{std::move(la).error()};
    node.loop_args = std::move(*la);
  }

  const std::string owner = fmt::format("Node '{}'", nj.name);
  auto factor = resolve(nj.factor, objects, object_names, workers);
  if (!factor) return Err{std::move(factor).error()};
  if (auto e = over_limit(owner, "factor", *factor, kMaxInstances)) return Err{std::move(*e)};
  node.factor = *factor;
  if (nj.group_size) {
    auto g = nj.group_size->resolve(objects, object_names, workers);
    if (!g) return Err{std::move(g).error()};
    if (auto e = over_limit(owner, "group_size", *g, kMaxInstances)) return Err{std::move(*e)};
    node.group_size = *g;
  }
  if (nj.loop) {
    node.loop_name = nj.loop->name;
    auto lf = resolve(nj.loop->factor, objects, object_names, workers);
    if (!lf) return Err{std::move(lf).error()};
    if (auto e = over_limit(owner, "loop factor", *lf, kMaxInstances)) return Err{std::move(*e)};
    node.loop_factor = *lf;
  }

  if (nj.condition) {
    const NodeConditionJson& c = *nj.condition;
    auto op = parse_operation(c.operation);
    if (!op) return Err{std::move(op).error()};
    auto v = varek_types::string_to_cmtype(c.value_type, c.value);
    if (!v) return Err{fmt::format("Failed to parse condition value '{}': {}", c.value, v.error().to_string())};
    auto cargs = parse_args(c.args, objects, object_names, node_names, workers);
    if (!cargs) return Err{std::move(cargs).error()};
    node.condition = NodeCondition{c.function, std::move(*cargs), *op, std::move(*v)};
  }

  // Anything other than "high" or "low", including an absent priority, stays normal without an
  // error.
  node.priority = 1;
  if (nj.priority == "high") node.priority = 0;
  if (nj.priority == "low") node.priority = 2;

  if (nj.use_workers) {
    auto spec = WorkerRangeSpec::parse(*nj.use_workers);
    if (!spec) return Err{fmt::format("Invalid use_workers spec '{}': {}", *nj.use_workers, spec.error())};
    node.use_workers = *spec;
  }

  // The name has to be set before the check below, whose warnings quote node.name.
  node.name = nj.name;
  node.function = nj.function;
  node.id = 0;
  for (const std::string& warning : never_passing_conditions(node)) VLOG_WARN(warning);
  return node;
}

// Lists the Gt and Lt conditions on the node, its arguments, its loop arguments and the arguments
// of its own condition. Argument positions in the messages count from 0. The node is not changed,
// and an empty result means nothing to warn about.
std::vector<std::string> never_passing_conditions(const Node& node) {
  std::vector<std::string> out;
  auto warn = [&](ConditionOp op, const std::string& where) {
    out.push_back(fmt::format("Node '{}': the {} condition of {} can never pass (values have no ordering; use Eq "
                              "or Neq)",
                              node.name, condition_op_name(op), where));
  };
  if (node.condition && ordered(node.condition->operation)) warn(node.condition->operation, "the node");
  auto scan = [&](const std::vector<Arg>& args, std::string_view kind) {
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i].condition && ordered(args[i].condition->operation))
        warn(args[i].condition->operation, fmt::format("{} {}", kind, i));
  };
  scan(node.args, "argument");
  if (node.loop_args) scan(*node.loop_args, "loop argument");
  if (node.condition) scan(node.condition->args, "condition argument");
  return out;
}

std::vector<std::string> never_evaluated_conditions(const Node& node, bool post_node) {
  std::vector<std::string> out;
  // none_of is true for an empty list, so a node without arguments counts as a start node. Only
  // args is looked at; a predecessor named in loop_args does not change the answer.
  const bool start = std::none_of(node.args.begin(), node.args.end(), [](const Arg& a) { return a.pred_node.has_value(); });
  if (!post_node && !start) return out;
  const std::string why = post_node ? "a post node" : "a start node (no argument is fed by a predecessor)";
  auto warn = [&](const std::string& where) {
    out.push_back(fmt::format("Node '{}': the condition of {} is never evaluated: {} is never released by "
                              "predecessors, so it always runs ({} instance{})",
                              node.name, where, why, node.factor, node.factor == 1 ? "" : "s"));
  };
  if (node.condition) warn("the node");
  for (size_t i = 0; i < node.args.size(); ++i)
    if (node.args[i].condition) warn(fmt::format("argument {}", i));
  return out;
}

// Resolves the network section against the objects. from_json_str calls it while node_names is
// still empty, so an index argument that names a predecessor fails as unknown.
Result<GraphNetworkConfig> parse_network_config(const NetworkConfigJson& cfg, const ObjectList& objects,
                                                const ObjectNames& object_names, const NodeNames& node_names,
                                                uint64_t workers) {
  std::string socket_type = cfg.socket_type;
  // Lowers ASCII letters only, so "UDP" and "Udp" are accepted too. The error and the log line
  // show the lowered text.
  for (char& c : socket_type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (socket_type != "udp") {
    return Err{fmt::format("Unsupported socket type '{}'. Only 'udp' is currently supported.", socket_type)};
  }

  GraphNetworkConfig out;
  out.socket_type = SocketType::Udp;
  // Each pair ties a factor to the field it fills, so the three share one resolve and error path.
  // The limits are tested in the next loop, once all three are known.
  for (auto [factor, dst] : {std::pair{&cfg.num_sockets, &out.num_sockets},
                             std::pair{&cfg.packet_length, &out.packet_length},
                             std::pair{&cfg.frame_packets, &out.frame_packets}}) {
    auto v = factor->resolve(objects, object_names, workers);
    if (!v) return Err{std::move(v).error()};
    *dst = *v;
  }
  // frame_packets becomes the factor of "$network"; sockets and packets are
  // bounded by what UDP can carry.
  for (auto [what, value, limit] : {std::tuple{"frame_packets", out.frame_packets, kMaxInstances},
                                    std::tuple{"num_sockets", out.num_sockets, kMaxSockets},
                                    std::tuple{"packet_length", out.packet_length, kMaxPacketLength},
                                    std::tuple{"buffer_depth", cfg.buffer_depth, kMaxInstances}}) {
    if (auto e = over_limit("Network configuration", what, value, limit)) return Err{std::move(*e)};
  }
  // The address may be the name of an object, whose first value must then be a string. Any other
  // text is kept as the address itself, and its format is not checked here.
  if (auto it = object_names.find(cfg.address); it != object_names.end()) {
    const auto& values = objects[it->second];
    auto text = values.empty() ? std::nullopt : values.front().as_string();
    if (!text) return Err{std::string("Network address must be a String type in init_objects")};
    out.address = std::move(*text);
  } else {
    out.address = cfg.address;
  }
  auto port = cfg.start_port.resolve(objects, object_names, workers);
  if (!port) return Err{std::move(port).error()};
  out.start_port = *port;
  out.buffer_depth = cfg.buffer_depth;

  out.id_function = func_reg::lookup(cfg.id_function);
  out.index_function = func_reg::lookup(cfg.index_function.function);
  out.extract_packet_func = func_reg::lookup(cfg.extract_packet_func);

  auto idx_args = parse_args(cfg.index_function.args, objects, object_names, node_names, workers);
  if (!idx_args) return Err{std::move(idx_args).error()};
  out.index_args = std::move(*idx_args);

  VLOG_INFO("network configuration parsed", kv("socket_type", socket_type), kv("num_sockets", out.num_sockets),
            kv("packet_length", out.packet_length), kv("buffer_depth", out.buffer_depth), kv("address", out.address),
            kv("start_port", out.start_port), kv("extract_packet_func", cfg.extract_packet_func));
  return out;
}

Result<GraphSpec> from_json_str(std::string_view text, uint64_t workers) {
  auto file = parse_graph_file(text);
  if (!file) return Err{std::move(file).error()};

  GraphSpec spec;
  ObjectNames object_names;
  // Built-in objects go in before the file's own. Both share one list and one name table, and
  // arguments store positions in that list, so objects must not be reordered afterwards.
  obj_gen::add_builtin_objects(spec.objects, object_names);
  auto created = obj_gen::create_objects(file->initializations, spec.objects, object_names, workers);
  if (!created) return Err{std::move(created).error()};

  NodeNames node_names;
  Graph& graph = spec.graph;
  if (file->network_config) {
    auto cfg = parse_network_config(*file->network_config, spec.objects, object_names, node_names, workers);
    if (!cfg) return Err{std::move(cfg).error()};
    // Copied out first because cfg is moved from on the next line.
    uint64_t frame_packets = cfg->frame_packets;
    graph.set_network_config(std::move(*cfg));
    // The receiver appears as an ordinary node with one instance per packet of a frame. It must be
    // added before the file's nodes, since its id is fixed at 0 and theirs follow from the size of
    // graph.nodes. Its entry in node_names lets arguments name "$network" as a predecessor.
    Node net;
    net.id = 0;
    net.name = "$network";
    net.function = "$network";
    net.factor = frame_packets;
    graph.add_node(std::move(net));
    node_names["$network"] = 0;
  } else {
    VLOG_DEBUG("no network_config found, skipping network receiver setup");
  }

  // Node ids are 16-bit; a larger graph cannot be addressed.
  constexpr size_t kMaxNodes = size_t{1} << 16;
  // Ids run from 0 to 65535, and one more node would wrap to 0 in the cast below. The "$network"
  // node counts towards the main limit, leaving 65535 nodes for the file; post nodes are counted
  // separately.
  if (graph.nodes.size() + file->nodes.size() > kMaxNodes ||
      (file->post_nodes && file->post_nodes->size() > kMaxNodes)) {
    return Err{fmt::format("Graph has too many nodes: at most {} main nodes and {} post nodes are supported",
                           kMaxNodes, kMaxNodes)};
  }
  graph.nodes.reserve(graph.nodes.size() + file->nodes.size());
  for (const NodeJson& nj : file->nodes) {
    auto node = parse_single_node(nj, spec.objects, object_names, node_names, workers);
    if (!node) return Err{std::move(node).error()};
    node->id = static_cast<uint16_t>(graph.nodes.size());
    // Entered only after the node has been parsed, so that it cannot refer to itself. If a name
    // occurs twice, later arguments refer to the latest node that bears it.
    node_names[node->name] = node->id;
    for (const std::string& warning : never_evaluated_conditions(*node, false)) VLOG_WARN(warning);
    graph.add_node(std::move(*node));
  }

  if (file->post_nodes) {
    // Post nodes are numbered from 0 on their own, so their ids overlap those of the main nodes.
    // They are not entered in node_names: a post node can name main nodes as predecessors, but not
    // another post node.
    uint16_t id = 0;
    for (const NodeJson& nj : *file->post_nodes) {
      auto node = parse_single_node(nj, spec.objects, object_names, node_names, workers);
      if (!node) return Err{std::move(node).error()};
      node->id = id++;
      VLOG_DEBUG(fmt::format("Adding post-node: {}", node->name));
      for (const std::string& warning : never_evaluated_conditions(*node, true)) VLOG_WARN(warning);
      graph.add_post_node(std::move(*node));
    }
  }
  return spec;
}

Result<GraphSpec> from_json(const std::string& path, uint64_t workers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{fmt::format("Cannot open graph file '{}': {}", path, os_error_text(errno))};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Err{os_error_text(err)};
    }
    // Zero bytes mean the end of the file. Shorter reads before that are normal, which is why only
    // n bytes are appended.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return from_json_str(text, workers);
}

}  // namespace varek_core::graph_gen
