#include "graph/dot_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace varek_core {

namespace {

using varek_types::Tag;

// Longest condition value shown in a label; a vector constant can be huge.
constexpr size_t kMaxValueText = 32;
// Index runs shown on an edge before the rest is summarised.
constexpr size_t kMaxIndexRuns = 6;

// Body of a DOT double-quoted string. Backslashes are doubled, so the label
// escapes of DOT (\n, \l, \N, ...) in a name stay literal text; control
// characters are shown as \xNN rather than breaking the line.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

// A label of several lines, quoted for DOT.
std::string label(const std::vector<std::string>& lines) {
  std::string out = "\"";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\\n";
    append_escaped(out, lines[i]);
  }
  out += '"';
  return out;
}

std::string value_text(const CmTypes& v) {
  std::string t = v.debug_text();
  if (t.size() > kMaxValueText) t = t.substr(0, kMaxValueText - 3) + "...";
  return t;
}

// The argument type as the graph file spells it.
std::string_view arg_kind(const Arg& a) {
  switch (a.value.tag()) {
    case Tag::Res: return "$res";
    case Tag::Dep: return "$dep";
    case Tag::Ref: return "$ref";
    case Tag::Barrier: return "$barrier";
    default: return "arg";
  }
}

// Predecessor instances as the graph file would write them: ascending runs of
// non-negative indexes as inclusive ranges "a-b", everything else one by one.
std::string index_text(const std::vector<int64_t>& idx) {
  if (idx.empty()) return "none";
  std::vector<std::string> runs;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i;
    if (idx[i] >= 0)
      while (j + 1 < idx.size() && idx[j] < std::numeric_limits<int64_t>::max() && idx[j + 1] == idx[j] + 1) ++j;
    runs.push_back(j > i ? fmt::format("{}-{}", idx[i], idx[j]) : fmt::format("{}", idx[i]));
    i = j + 1;
  }
  if (runs.size() > kMaxIndexRuns) {
    runs.resize(kMaxIndexRuns - 1);
    runs.push_back(fmt::format("... ({} instances)", idx.size()));
  }
  return fmt::format("{}", fmt::join(runs, ", "));
}

bool is_network(const Graph& g, const Node& n, bool post) {
  return !post && g.network_config && n.id == 0 && n.name == "$network";
}

std::string dot_id(const Node& n, bool post) { return fmt::format("{}{}", post ? 'p' : 'n', n.id); }

void write_node(std::string& out, const Graph& g, const Node& n, bool post, const char* indent) {
  std::vector<std::string> lines{n.name};
  std::string attrs;
  if (is_network(g, n, post)) {
    const GraphNetworkConfig& net = *g.network_config;
    const uint64_t last_port = net.num_sockets ? net.start_port + net.num_sockets - 1 : net.start_port;
    lines.push_back(net.num_sockets > 1 ? fmt::format("udp {}:{}-{}", net.address, net.start_port, last_port)
                                        : fmt::format("udp {}:{}", net.address, net.start_port));
    lines.push_back(fmt::format("\u00d7{} packets", n.factor));
    attrs = ", shape=cylinder, style=filled, fillcolor=\"#cfe2ff\"";
  } else {
    lines.push_back(fmt::format("{} \u00d7{}", n.function, n.factor));
    if (n.group_size) lines.push_back(fmt::format("group_size {}", *n.group_size));
    if (n.priority != 1) lines.push_back(n.priority == 0 ? "priority high" : "priority low");
    if (n.use_workers) lines.push_back(n.use_workers->display());
    if (n.loop_name) lines.push_back(fmt::format("loop {} \u00d7{}", *n.loop_name, n.loop_factor));
    if (n.condition)
      lines.push_back(fmt::format("if {} {} {}", n.condition->function, condition_op_name(n.condition->operation),
                                  value_text(n.condition->value)));
    if (post) {
      attrs = ", style=\"dashed,filled\", fillcolor=\"#e6e6e6\"";
    } else if (g.condition_nodes.count(n.id)) {
      attrs = ", shape=hexagon, style=filled, fillcolor=\"#fff2b3\"";
    }
  }
  out += fmt::format("{}{} [label={}{}];\n", indent, dot_id(n, post), label(lines), attrs);
}

// One edge per predecessor-fed argument of `args`; `prefix` tells condition
// and loop arguments apart from call arguments.
void write_arg_edges(std::string& out, const Node& n, bool post, const std::vector<Arg>& args,
                     std::string_view prefix) {
  for (const Arg& a : args) {
    if (!a.pred_node) continue;
    const std::string_view kind = arg_kind(a);
    std::vector<std::string> lines{fmt::format("{}{} {}", prefix, kind, index_text(a.indexes))};
    if (a.group_by) lines.push_back(fmt::format("group_by {}", *a.group_by));
    if (a.condition) lines.push_back(fmt::format("if {} {}", condition_op_name(a.condition->operation), value_text(a.condition->value)));

    std::string attrs;
    if (kind == "$barrier") {
      attrs = ", color=\"#8b0000\", penwidth=2";
    } else if (kind == "$dep") {
      attrs = ", color=gray40, style=dashed";
    }
    if (!prefix.empty()) {
      attrs = ", color=gray50, style=dotted";
    } else if (a.condition) {
      attrs += ", style=dotted";
    }
    out += fmt::format("  n{} -> {} [label={}{}];\n", *a.pred_node, dot_id(n, post), label(lines), attrs);
  }
}

void write_edges(std::string& out, const Node& n, bool post) {
  write_arg_edges(out, n, post, n.args, "");
  if (n.condition) write_arg_edges(out, n, post, n.condition->args, "condition: ");
  if (n.loop_args) write_arg_edges(out, n, post, *n.loop_args, "loop: ");
}

}  // namespace

std::string graph_to_dot(const Graph& graph) {
  const size_t posts = graph.post_nodes ? graph.post_nodes->size() : 0;
  std::string out = fmt::format("// varek-core graph: main nodes {}, post nodes {}\n", graph.nodes.size(), posts);
  out +=
      "digraph varek {\n"
      "  graph [fontname=\"Helvetica\"];\n"
      "  node [shape=box, style=\"rounded,filled\", fillcolor=white, fontname=\"Helvetica\", fontsize=11];\n"
      "  edge [fontname=\"Helvetica\", fontsize=9];\n";
  for (const Node& n : graph.nodes) write_node(out, graph, n, false, "  ");
  if (posts) {
    out += "  subgraph cluster_post {\n    label=\"post nodes\";\n    style=dashed;\n    color=gray50;\n";
    for (const Node& n : *graph.post_nodes) write_node(out, graph, n, true, "    ");
    out += "  }\n";
  }
  for (const Node& n : graph.nodes) write_edges(out, n, false);
  if (posts)
    for (const Node& n : *graph.post_nodes) write_edges(out, n, true);
  out += "}\n";
  return out;
}

varek_types::Result<varek_types::Unit> write_dot_file(const std::string& path, const Graph& graph) {
  const std::string text = graph_to_dot(graph);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return varek_types::Err{std::string(std::strerror(errno))};
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  // A full disk often shows only when the buffer is flushed at close.
  if (std::fclose(f) != 0 || !wrote) return varek_types::Err{std::string(std::strerror(wrote ? errno : write_errno))};
  return varek_types::Unit{};
}

}  // namespace varek_core
