// The loaded graph as DOT text: one small graph file per edge kind and node
// kind, checked line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph/dot_writer.hpp"
#include "graph/graph_gen.hpp"

namespace varek_core {
namespace {

// Loads the graph text and renders it. A load error is recorded as a failure and gives an empty
// string, which the caller's check for at least one line then stops on.
std::string dot_of(const std::string& json) {
  auto spec = graph_gen::from_json_str(json, 4);
  // error() is read only when loading failed, as a successful result has none to give.
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? graph_to_dot(spec.value().graph) : std::string();
}

// Splits the output into lines without their indentation, so the expected lines need not know how
// deeply a statement is nested: "  }\n" becomes "}".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Text after the last newline still counts as a line, while a final newline does not add an
    // empty one.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    // For a blank line find_first_not_of returns npos, and erase then clears the whole line.
    line.erase(0, line.find_first_not_of(' '));
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

struct DotCase {
  // Also becomes the test's name through the generator at the end of the suite, so it must be
  // unique and use only letters, digits and underscores.
  const char* name;
  std::string json;
  std::vector<std::string> lines;   // each must be a whole line of the output
  std::vector<std::string> absent;  // no line may contain these
};

// Without this, failure output and test listings would show the parameter as raw bytes.
void PrintTo(const DotCase& c, std::ostream* os) { *os << c.name; }

// Needs no state of its own; it only hands each DotCase to the test body.
class DotText : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotText, HasTheExpectedLines) {
  const DotCase& c = GetParam();
  const std::string dot = dot_of(c.json);
  const std::vector<std::string> lines = lines_of(dot);
  ASSERT_FALSE(lines.empty());
  // The graph opens on the second line, so the output has one line before it.
  EXPECT_EQ(lines[1], "digraph varek {");
  EXPECT_EQ(lines.back(), "}");
  // A wanted text has to equal a whole line, so an extra or missing attribute fails. The absent
  // texts below are searched as substrings of the full output, which catches them inside any line.
  for (const std::string& want : c.lines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing: " << want << "\n" << dot;
  for (const std::string& bad : c.absent) EXPECT_EQ(dot.find(bad), std::string::npos) << bad << "\n" << dot;
}

// The shared first node. Being first in the file it is n0 in the output, and with 8 instances it
// covers the index lists used below, up to the 12 that is only listed.
const char* kSource = R"({"name": "src", "factor": 8, "function": "noop", "args": []})";

// Places the given nodes after src, so they are numbered from n1. The extra text goes behind the
// closed node array and must bring its own leading comma, as the post_nodes case does.
std::string graph(const std::string& nodes, const std::string& extra = "") {
  return R"({"nodes": [)" + std::string(kSource) + ", " + nodes + "]" + extra + "}";
}

// In these raw strings \n is a backslash and an n, DOT's own line break, so a label with several
// rows stays on one line of output. The delimiter ~ is needed where the text itself contains )"
// and would otherwise end the string. In the network case $network takes n0, which moves the first
// real node to n1, and two sockets from port 47000 are shown as the range 47000-47001.
INSTANTIATE_TEST_SUITE_P(
    Graphs, DotText,
    ::testing::Values(
        DotCase{"result_range",
                graph(R"({"name": "b", "factor": 4, "function": "noop",
                          "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "2-5"}}]})"),
                {R"(n0 [label="src\nnoop ×8"];)", R"(n1 [label="b\nnoop ×4"];)", R"(n0 -> n1 [label="$res 2-5"];)"},
                {"cluster_post", "hexagon", "cylinder"}},
        DotCase{"barrier_group_by",
                graph(R"({"name": "b", "function": "noop",
                          "args": [{"type": "$barrier", "predecessor": {"name": "src", "indexes": "0-7", "group_by": 4}}]})"),
                {R"(n0 -> n1 [label="$barrier 0-7\ngroup_by 4", color="#8b0000", penwidth=2];)"},
                {}},
        // A list is shown as the file would write it: runs as ranges,
        // negative indexes one by one, long lists cut short.
        DotCase{"dependency_list",
                graph(R"({"name": "b", "function": "noop",
                          "args": [{"type": "$dep", "predecessor": {"name": "src", "indexes": "-1, 0, 1, 2, 5"}},
                                   {"type": "$res", "predecessor": {"name": "src", "indexes": "0, 2, 4, 6, 8, 10, 12"}}]})"),
                {R"(n0 -> n1 [label="$dep -1, 0-2, 5", color=gray40, style=dashed];)",
                 R"~(n0 -> n1 [label="$res 0, 2, 4, 6, 8, ... (7 instances)"];)~"},
                {}},
        DotCase{"condition_node",
                graph(R"({"name": "a", "function": "noop", "args": [
                            {"type": "$res", "predecessor": {"name": "src", "indexes": "0"},
                             "condition": {"operation": "Eq", "value": "3", "value_type": "i32"}}]},
                         {"name": "b", "function": "noop", "args": [],
                          "condition": {"function": "noop", "operation": "Neq", "value": "1", "value_type": "i32",
                                        "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}})"),
                {R"(n1 [label="a\nnoop ×1", shape=hexagon, style=filled, fillcolor="#fff2b3"];)",
                 R"~(n2 [label="b\nnoop ×1\nif noop Neq I32(1)", shape=hexagon, style=filled, fillcolor="#fff2b3"];)~",
                 R"~(n0 -> n1 [label="$res 0\nif Eq I32(3)", style=dotted];)~",
                 R"(n1 -> n2 [label="condition: $res 0", color=gray50, style=dotted];)"},
                {}},
        // Post nodes are numbered from 0 like main nodes: their own ids keep
        // them apart.
        DotCase{"post_node",
                graph(R"({"name": "b", "function": "noop", "args": []})",
                      R"(, "post_nodes": [{"name": "report", "factor": 2, "function": "noop",
                          "args": [{"type": "$res", "predecessor": {"name": "b", "indexes": "0"}}]}])"),
                {"subgraph cluster_post {", R"(p0 [label="report\nnoop ×2", style="dashed,filled", fillcolor="#e6e6e6"];)",
                 R"(n1 -> p0 [label="$res 0"];)"},
                {"n0 -> n0"}},
        DotCase{"network",
                R"({"nodes": [{"name": "body", "factor": 8, "function": "noop",
                               "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0-7"}}]}],
                    "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": 47000,
                                       "num_sockets": 2, "packet_length": 64, "frame_packets": 8,
                                       "extract_packet_func": "x", "id_function": "x",
                                       "index_function": {"function": "x", "args": []}}})",
                {R"(n0 [label="$network\nudp 127.0.0.1:47000-47001\n×8 packets", shape=cylinder, style=filled, fillcolor="#cfe2ff"];)",
                 R"(n1 [label="body\nnoop ×8"];)", R"(n0 -> n1 [label="$res 0-7"];)"},
                {}},
        // Quotes and backslashes are escaped, DOT's own label escapes stay
        // literal, a control character cannot end the line.
        DotCase{"escaped_names",
                R"({"nodes": [{"name": "say \"hi\\n\" \\", "function": "noop", "args": []},
                              {"name": "tab\there", "function": "noop", "args": []}]})",
                {R"(n0 [label="say \"hi\\n\" \\\nnoop ×1"];)", R"(n1 [label="tab\\x09here\nnoop ×1"];)"},
                {}}),
    [](const ::testing::TestParamInfo<DotCase>& info) { return std::string(info.param.name); });

// Checks that the reason reaches the caller as a returned error, not just as a failed result.
TEST(DotFile, WriteFailureNamesTheSystemError) {
  auto spec = graph_gen::from_json_str(R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})", 1);
  ASSERT_TRUE(spec.ok());
  // A missing folder fails for every user, whereas a permission error would not show up when the
  // tests run as root.
  auto written = write_dot_file("/nonexistent-dir/g.dot", spec.value().graph);
  // Stops here if the write succeeded, because error() may be read only on a failed result.
  ASSERT_FALSE(written.ok());
  // The whole message is compared, so it must be the system's text alone, without the path or a
  // prefix.
  EXPECT_EQ(written.error(), "No such file or directory");
}

}  // namespace
}  // namespace varek_core
