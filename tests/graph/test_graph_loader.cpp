// Loading graph files: objects, nodes, arguments, index expressions, network input.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "graph/graph_gen.hpp"
#include "graph/obj_gen.hpp"

namespace varek_types {
// Readable values in failure messages.
void PrintTo(const CmTypes& v, std::ostream* os) { *os << v.debug_text(); }
}  // namespace varek_types

namespace varek_core {
namespace {

using varek_types::CmTypes;
using varek_types::Tag;

// Loads a text that is expected to be valid. A refusal is recorded as a failure but does not stop
// the caller, which then gets an empty GraphSpec; tests therefore assert sizes before they index
// into it. With the default argument, "$workers" resolves to 4 in counts.
GraphSpec load(const std::string& text, uint64_t workers = 4) {
  auto r = graph_gen::from_json_str(text, workers);
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() ? std::move(r).value() : GraphSpec{};
}

// Covers how an initialization becomes a list of values, one per factor step, and how later
// entries and nodes refer to it by name. Lookup order matters: "first" has to exist before "echo"
// can use it as an argument.
TEST(GraphLoader, ObjectsAndObjectReferences) {
  GraphSpec s = load(R"({
    "initializations": [
      {"name": "first", "factor": 3, "args": [{"type": "i32", "value": "7"}]},
      {"name": "made", "function": "noop", "factor": 3, "args": []},
      {"name": "echo", "function": "echo_args", "factor": 2,
       "args": [{"type": "x", "value": "$index"}, {"type": "x", "value": "$workers"},
                {"type": "x", "value": "first"}, {"type": "u8", "value": "9"}]},
      {"name": "count", "args": [{"type": "usize", "value": "2"}]},
      {"name": "count", "args": [{"type": "u16", "value": "3"}]},
      {"name": "none", "factor": 0, "args": [{"type": "i32", "value": "1"}]}
    ],
    "nodes": [{"name": "a", "function": "noop", "factor": "count",
               "args": [{"type": "$ref", "value": "$workers"}, {"type": "$ref", "value": "$index"},
                        {"type": "$ref", "value": "first"}, {"type": "i32", "value": "5"}, {"type": "i32"}]}]
  })");
  // Slots 0 and 1 are taken by the built-in names "$index" and "$workers", so the six entries of
  // the file fill slots 2 to 7. The repeated name "count" still uses two slots.
  ASSERT_EQ(s.objects.size(), 8u);
  EXPECT_EQ(s.objects[0], std::vector<CmTypes>{CmTypes::Usize(0)});
  // This slot holds 1 although four workers were passed. The count itself appears when "$workers"
  // is resolved as an init argument, which gives Usize(4) in the "echo" values below.
  EXPECT_EQ(s.objects[1], std::vector<CmTypes>{CmTypes::Usize(1)});
  // A constant is parsed from its text and repeated factor times, here three copies of I32(7).
  EXPECT_EQ(s.objects[2], std::vector<CmTypes>(3, CmTypes::I32(7)));
  // With an init function the factor gives the number of results kept, and each noop result is
  // None.
  EXPECT_EQ(s.objects[3], std::vector<CmTypes>(3, CmTypes::None()));
  ASSERT_EQ(s.objects[4].size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    // A value that names an object is replaced by that object's value and its declared type "x"
    // plays no part; "9" names nothing, so it is parsed as u8. "$index" is the instance number, so
    // the two results differ only in their first element. "first" holds three values but
    // contributes a single I32(7).
    EXPECT_EQ(s.objects[4][i], CmTypes::VecCmt({CmTypes::Usize(i), CmTypes::Usize(4), CmTypes::I32(7), CmTypes::U8(9)}));
  }
  // Factor 0 is accepted and yields no values, yet the object keeps its slot, so the numbering of
  // other objects is not disturbed.
  EXPECT_TRUE(s.objects[7].empty());

  ASSERT_EQ(s.graph.nodes.size(), 1u);
  const Node& a = s.graph.nodes[0];
  EXPECT_EQ(a.factor, 3u);  // the later "count" hides the earlier one
  ASSERT_EQ(a.args.size(), 5u);
  // A "$ref" argument stores the slot number of the object, not its value: "$workers" is slot 1,
  // "$index" slot 0 and "first" slot 2. Changing the order in which objects are stored would
  // change these references.
  EXPECT_EQ(a.args[0].value, CmTypes::Ref(1));
  EXPECT_EQ(a.args[1].value, CmTypes::Ref(0));
  EXPECT_EQ(a.args[2].value, CmTypes::Ref(2));
  EXPECT_EQ(a.args[3].value, CmTypes::I32(5));
  // A typed argument with neither a value nor a predecessor becomes None instead of failing the
  // load.
  EXPECT_TRUE(a.args[4].value.is_none());
  // Object references and constants must not look like graph edges, so none of these arguments may
  // carry a predecessor id.
  for (const Arg& arg : a.args) EXPECT_FALSE(arg.pred_node.has_value());
}

// Uses a repeated node name and a post-node list to pin down how ids are given out and how names
// are resolved to them, along with the conversion of the remaining node fields.
TEST(GraphLoader, NodeFieldsAndPredecessorArguments) {
  GraphSpec s = load(R"({
    "nodes": [
      {"name": "a", "function": "noop", "factor": 8, "args": [], "priority": "high", "use_workers": " 0-3 "},
      {"name": "a", "function": "noop", "factor": "$workers", "args": [], "priority": "High"},
      {"name": "b", "function": "f", "group_size": 2, "loop": {"name": "l", "factor": 5}, "priority": "low",
       "loop_args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}],
       "condition": {"function": "g", "args": [], "operation": "Gt", "value": "3", "value_type": "u8"},
       "args": [{"type": "$dep", "predecessor": {"name": "a", "indexes": "1-2"}},
                {"type": "$barrier", "predecessor": {"name": "a", "indexes": "0-3", "group_by": 2},
                 "condition": {"operation": "Neq", "value": "1", "value_type": "i64"}}]}
    ],
    "post_nodes": [
      {"name": "p", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "b", "indexes": "0"}}]},
      {"name": "q", "function": "noop", "args": []}
    ]
  })");
  const auto& n = s.graph.nodes;
  ASSERT_EQ(n.size(), 3u);
  // Lower numbers stand for higher priority: "high" gives 0 and "low" gives 2. Matching is
  // case-sensitive, so "High" on the next node is not recognised and ends up with 1, without an
  // error.
  EXPECT_EQ(n[0].priority, 0);
  ASSERT_TRUE(n[0].use_workers.has_value());
  // The text was " 0-3 ", so surrounding spaces are trimmed here. Index ranges are stricter: there
  // "0 - 3" is an error.
  EXPECT_EQ(n[0].use_workers->display(), "workers 0-3");
  EXPECT_EQ(n[1].factor, 4u);
  EXPECT_EQ(n[1].priority, 1);

  const Node& b = n[2];
  // The id is the node's position in the list, counted from 0, and duplicates by name still use up
  // a position.
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.function, "f");
  EXPECT_EQ(b.priority, 2);
  EXPECT_EQ(b.group_size, std::optional<uint64_t>(2));
  EXPECT_EQ(b.loop_name, std::optional<std::string>("l"));
  EXPECT_EQ(b.loop_factor, 5u);
  ASSERT_TRUE(b.loop_args.has_value());
  // Loop arguments go through the same predecessor lookup as normal arguments, so this also points
  // at the second "a".
  EXPECT_EQ((*b.loop_args)[0].value, CmTypes::Res(1));
  ASSERT_TRUE(b.condition.has_value());
  EXPECT_EQ(b.condition->function, "g");
  EXPECT_EQ(b.condition->operation, ConditionOp::Gt);
  // The condition's value is converted to its value_type at load, so the text "3" with "u8" is
  // stored as U8(3) and a bad text is refused here and not at run time.
  EXPECT_EQ(b.condition->value, CmTypes::U8(3));

  // The repeated name "a" refers to the later node (id 1).
  EXPECT_EQ(b.args[0].value, CmTypes::Dep(1));
  // The id is kept next to the marker value, which gives the graph a plain number for the edge
  // whatever the argument's type is.
  EXPECT_EQ(b.args[0].pred_node, std::optional<uint16_t>(1));
  // Both written ends of a range belong to it, so "1-2" names two indexes.
  EXPECT_EQ(b.args[0].indexes, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(b.args[0].condition.has_value());
  // A barrier marker holds the predecessor id as text, where a dependency marker holds it as a
  // number; both mean node 1 here.
  EXPECT_EQ(b.args[1].value, CmTypes::Barrier("1"));
  EXPECT_EQ(b.args[1].group_by, std::optional<uint64_t>(2));
  ASSERT_TRUE(b.args[1].condition.has_value());
  EXPECT_EQ(b.args[1].condition->operation, ConditionOp::Neq);
  EXPECT_EQ(b.args[1].condition->value, CmTypes::I64(1));

  ASSERT_TRUE(s.graph.post_nodes.has_value());
  ASSERT_EQ(s.graph.post_nodes->size(), 2u);
  // Post nodes look up predecessors among the main nodes, so "b" resolves to main id 2. They
  // cannot name each other: the post_node_names_post_node case expects an error for that.
  EXPECT_EQ((*s.graph.post_nodes)[0].args[0].pred_node, std::optional<uint16_t>(2));
  // Post nodes have a numbering of their own that starts again at 0, so an id alone does not tell
  // which list a node belongs to.
  EXPECT_EQ((*s.graph.post_nodes)[1].id, 1);
  // Both "a" nodes have no predecessor argument and can start at once; "b" waits for node 1 and is
  // left out. Post nodes are not entered here although "q" has no predecessor either.
  EXPECT_EQ(s.graph.initial_nodes, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(s.graph.condition_nodes, (std::set<uint16_t>{2}));
}

// A network configuration adds a node that the file does not list. It has to come first so that
// listed nodes can name "$network" as a predecessor, since a predecessor must be declared earlier.
TEST(GraphLoader, NetworkConfigAddsNetworkNodeFirst) {
  GraphSpec s = load(R"({
    "initializations": [{"name": "addr", "args": [{"type": "String", "value": "10.0.0.1"}]}],
    "network_config": {"socket_type": "UDP", "num_sockets": 2, "packet_length": "$workers", "stream_packets": 8,
      "address": "addr", "start_port": 9000, "extract_packet_func": "noop", "id_function": "missing",
      "index_function": {"function": "noop", "args": [{"type": "i32", "value": "1"}]}},
    "nodes": [{"name": "a", "function": "noop",
               "args": [{"type": "$dep", "predecessor": {"name": "$network", "indexes": "0-7"}}]}]
  })");
  const Graph& g = s.graph;
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].name, "$network");
  EXPECT_EQ(g.nodes[0].function, "$network");
  // The added node has one instance per packet of a frame, so its factor is the resolved
  // frame_packets, here 8 from "stream_packets".
  EXPECT_EQ(g.nodes[0].factor, 8u);
  EXPECT_TRUE(g.nodes[0].args.empty());
  // The inserted node shifts the ids of all listed nodes by one: "a" would have id 0 without the
  // network configuration.
  EXPECT_EQ(g.nodes[1].id, 1);
  EXPECT_EQ(g.nodes[1].args[0].value, CmTypes::Dep(0));
  EXPECT_EQ(g.initial_nodes, std::vector<uint16_t>{0});
  // There are two nodes but one entry, because nothing depends on "a".
  ASSERT_EQ(g.successors.size(), 1u);
  EXPECT_EQ(g.successors[0], std::vector<uint16_t>{1});

  ASSERT_TRUE(g.network_config);
  const GraphNetworkConfig& c = *g.network_config;
  // The address text "addr" matches an object name, so the String held by that object is used in
  // its place.
  EXPECT_EQ(c.address, "10.0.0.1");
  EXPECT_EQ(c.num_sockets, 2u);
  // Network counts accept variables just as node factors do; "$workers" gives 4.
  EXPECT_EQ(c.packet_length, 4u);
  EXPECT_EQ(c.frame_packets, 8u);
  EXPECT_EQ(c.start_port, 9000u);
  EXPECT_EQ(c.buffer_depth, 128u);
  // Hook names are looked up while loading, and "noop" is found. Presence is what can be checked,
  // because the configuration holds the looked-up function and not its name.
  EXPECT_TRUE(c.extract_packet_func.has_value());
  EXPECT_TRUE(c.index_function.has_value());
  EXPECT_FALSE(c.id_function.has_value());  // unknown hook: absent, no error
  // The index function's arguments are parsed into typed values even though its lookup is a
  // separate step.
  ASSERT_EQ(c.index_args.size(), 1u);
  EXPECT_EQ(c.index_args[0].value, CmTypes::I32(1));
}

TEST(GraphLoader, PlainAddressIsUsedAsIs) {
  GraphSpec s = load(R"({"nodes": [], "network_config": {"socket_type": "udp", "num_sockets": 1,
    "packet_length": 64, "frame_packets": 1, "buffer_depth": 16, "address": "0.0.0.0", "start_port": 1,
    "extract_packet_func": "x", "id_function": "x", "index_function": {"function": "x", "args": []}}})");
  ASSERT_TRUE(s.graph.network_config);
  EXPECT_EQ(s.graph.network_config->address, "0.0.0.0");
  EXPECT_EQ(s.graph.network_config->buffer_depth, 16u);
}

// --- load errors ------------------------------------------------------------

struct LoadError {
  // Used as the test name suffix, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::string message;
};

class GraphLoaderErrors : public ::testing::TestWithParam<LoadError> {};

TEST_P(GraphLoaderErrors, RefusesWithMessage) {
  // Calls the loader directly, since load() would record the expected refusal as a test failure.
  auto r = graph_gen::from_json_str(GetParam().text, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

// Both parameters are JSON lists inserted as they are. Node cases pass "[]" for the first and the
// result of node() for the second.
std::string inits(const std::string& list, const std::string& nodes = "[]") {
  return R"({"initializations": )" + list + R"(, "nodes": )" + nodes + "}";
}
// The members are appended right after "args", so a non-empty text must begin with a comma. The
// result is a complete list holding one node named "a", the name that the expected messages quote.
std::string node(const std::string& members) {
  return R"([{"name": "a", "function": "noop", "args": [])" + members + "}]";
}
// The socket type is placed between quotes, but the address is inserted as raw JSON and must bring
// its own. The result starts with an opening brace, which the address_object_not_text case cuts
// off with substr(1) to put initializations in front.
std::string net(const std::string& socket, const std::string& address = "\"127.0.0.1\"") {
  return R"({"nodes": [], "network_config": {"socket_type": ")" + socket +
         R"(", "num_sockets": 1, "packet_length": 64, "frame_packets": 1, "address": )" + address +
         R"(, "start_port": 1, "extract_packet_func": "x", "id_function": "x", "index_function": {"function": "x", "args": []}}})";
}
// Counts are passed as text so that a case can write numbers such as 18446744073709551615 exactly
// as they would stand in a file.
std::string net_counts(const std::string& sockets, const std::string& length, const std::string& packets,
                       const std::string& depth) {
  return R"({"nodes": [], "network_config": {"socket_type": "udp", "num_sockets": )" + sockets +
         R"(, "packet_length": )" + length + R"(, "frame_packets": )" + packets + R"(, "buffer_depth": )" + depth +
         R"(, "address": "127.0.0.1", "start_port": 1, "extract_packet_func": "x", "id_function": "x",
         "index_function": {"function": "x", "args": []}}})";
}
// Every count exactly at its limit still loads.
TEST(GraphLoader, CountsAtTheirLimitsLoad) {
  // Each value here is the largest accepted one: 65536 sockets, a packet length of 65535, and
  // 1048576 for both packets and depth. The error cases num_sockets and packet_length go one
  // higher and are refused.
  GraphSpec s = load(net_counts("65536", "65535", "1048576", "1048576"));
  ASSERT_EQ(s.graph.nodes.size(), 1u);
  EXPECT_EQ(s.graph.nodes[0].factor, 1048576u);  // "$network"
  // The limit applies to each count separately and not to their product: factor, group_size and
  // loop factor are all 1048576 on the same node, and it still loads.
  s = load(R"({"nodes": [{"name": "a", "function": "noop", "factor": 1048576, "group_size": 1048576,
    "loop": {"name": "l", "factor": 1048576}, "args": []},
    {"name": "b", "function": "noop", "args": [{"type": "$barrier", "predecessor": {"name": "a", "indexes": "0",
     "group_by": 1048576}}]}]})");
  ASSERT_EQ(s.graph.nodes.size(), 2u);
  EXPECT_EQ(s.graph.nodes[0].factor, 1048576u);
  EXPECT_EQ(s.graph.nodes[0].loop_factor, 1048576u);
  EXPECT_EQ(s.graph.nodes[1].args[0].group_by, 1048576u);
}

// Gt and Lt never hold (values have no ordering): the load warns, naming the
// node and where the condition sits; Eq and Neq give no warning.
TEST(GraphLoader, OrderedConditionsAreReportedAsNeverPassing) {
  // Node "n" has an ordered condition in each of the three places where one can sit: on the node,
  // on an argument and on an argument of the node's condition. Loading must still succeed, since
  // this is a warning and not an error.
  GraphSpec s = load(R"({"nodes": [
    {"name": "src", "function": "noop", "args": []},
    {"name": "n", "function": "noop",
     "condition": {"function": "noop", "operation": "Lt", "value": "1", "value_type": "i32",
                   "args": [{"type": "i32", "value": "1", "condition": {"operation": "Gt", "value": "1", "value_type": "i32"}}]},
     "args": [{"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}},
              {"type": "$res", "predecessor": {"name": "src", "indexes": "0"},
               "condition": {"operation": "Gt", "value": "1", "value_type": "i32"}}]},
    {"name": "ok", "function": "noop",
     "condition": {"function": "noop", "operation": "Neq", "value": "1", "value_type": "i32", "args": []},
     "args": [{"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}}]}]})");
  ASSERT_EQ(s.graph.nodes.size(), 3u);
  // The list is compared in order: node condition, then arguments, then condition arguments.
  // Positions count from 0, so "argument 1" is the "$res" one; argument 0 uses Eq and is passed
  // over.
  EXPECT_EQ(graph_gen::never_passing_conditions(s.graph.nodes[1]),
            (std::vector<std::string>{
                "Node 'n': the Lt condition of the node can never pass (values have no ordering; use Eq or Neq)",
                "Node 'n': the Gt condition of argument 1 can never pass (values have no ordering; use Eq or Neq)",
                "Node 'n': the Gt condition of condition argument 0 can never pass (values have no ordering; use "
                "Eq or Neq)"}));
  EXPECT_TRUE(graph_gen::never_passing_conditions(s.graph.nodes[2]).empty());
}

// Conditions are evaluated when predecessors release an instance: those of a
// start node (no predecessor-fed argument) and of a post node never are, and
// the load says so, naming the node; a node fed by a predecessor gets none.
TEST(GraphLoader, ConditionsThatAreNeverEvaluatedAreReported) {
  // Holds one member without a comma, so the places that insert it write ", " in front. arg_cond
  // below is a whole argument object and can stand in a list directly.
  const std::string cond = R"("condition": {"function": "noop", "operation": "Eq", "value": "3", "value_type": "i32", "args": []})";
  const std::string arg_cond = R"({"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}})";
  // The nodes separate the rules: "start" and "start_arg" have no predecessor, "fed" has the same
  // conditions but waits for "start", and "plain" has no condition to report. "post" is fed by a
  // predecessor and must be reported all the same.
  GraphSpec s = load(R"({"nodes": [
    {"name": "start", "factor": 8, "function": "noop", "args": [], )" + cond + R"(},
    {"name": "start_arg", "function": "noop", "args": [)" + arg_cond + R"(]},
    {"name": "fed", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "start", "indexes": "0"}}, )" +
                     arg_cond + R"(], )" + cond + R"(},
    {"name": "plain", "function": "noop", "args": []}],
   "post_nodes": [{"name": "post", "factor": 2, "function": "noop",
                   "args": [{"type": "$res", "predecessor": {"name": "fed", "indexes": "0"}}], )" + cond + R"(}]})");
  ASSERT_EQ(s.graph.nodes.size(), 4u);
  ASSERT_TRUE(s.graph.post_nodes);
  // Shared by the node and the argument message, so both must give the same reason word for word.
  const std::string start = "a start node (no argument is fed by a predecessor) is never released by predecessors";
  struct Case {
    // A reference into the loaded graph, so s must stay alive and unchanged while the cases are in
    // use.
    const Node& node;
    // Tells the check which list the node came from. For "post" this flag decides the outcome, as
    // its predecessor argument would otherwise make it look like a released node.
    bool post;
    std::vector<std::string> want;
  };
  // The instance count comes from the node's factor, and the wording follows it: 8 gives "8
  // instances", while "start_arg" has no factor, counts as 1 and gives "1 instance".
  const Case cases[] = {
      {s.graph.nodes[0], false,
       {"Node 'start': the condition of the node is never evaluated: " + start + ", so it always runs (8 instances)"}},
      {s.graph.nodes[1], false,
       {"Node 'start_arg': the condition of argument 0 is never evaluated: " + start + ", so it always runs (1 instance)"}},
      {s.graph.nodes[2], false, {}},
      {s.graph.nodes[3], false, {}},
      {(*s.graph.post_nodes)[0], true,
       {"Node 'post': the condition of the node is never evaluated: a post node is never released by predecessors, "
        "so it always runs (2 instances)"}},
  };
  for (const Case& c : cases) {
    // Adds the node's name to a failure message, which would otherwise not show which pass of the
    // loop failed.
    SCOPED_TRACE(c.node.name);
    EXPECT_EQ(graph_gen::never_evaluated_conditions(c.node, c.post), c.want);
  }
}

const std::string kStringObj = R"([{"name": "s", "args": [{"type": "String", "value": "x"}]}])";
// The name exists but holds no values because its factor is 0. Using it must give "holds no
// values" and not the message for an unknown variable.
const std::string kEmptyObj = R"([{"name": "e", "factor": 0, "args": [{"type": "i32", "value": "1"}]}])";

// In object_values_add_up each factor fits alone, but 1048000 + 577 = 1048577 is one more than all
// objects may hold. A quoted factor is taken as a name even when it is digits, so "4" is looked up
// and not found. A variable of type isize is refused as a count even with the value 1. In
// predecessor_marker_type the predecessor's id 0 is handed to the bool parser as text, hence
// "invalid bool: '0'". The socket type is lowercased before the check, so "TCP" is quoted as
// 'tcp'.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphLoaderErrors,
    ::testing::Values(
        LoadError{"reader_error_passes_through", "{}", "missing field `nodes` at line 1 column 2"},
        // Objects.
        LoadError{"constant_without_init_function", inits(R"([{"name": "o", "args": [{"type": "i32", "value": "x"}]}])"),
                  "No init function for type 'i32' with value 'x': invalid i32: 'x'. Create an init function to "
                  "handle this type."},
        LoadError{"unknown_init_function", inits(R"([{"name": "o", "function": "Noop", "args": []}])"),
                  "Function 'Noop' not found in registry"},
        LoadError{"bad_init_function_argument",
                  inits(R"([{"name": "o", "function": "noop", "args": [{"type": "u8", "value": "-1"}]}])"),
                  "No init function for type 'u8' with value '-1': invalid u8: '-1'. Create an init function to "
                  "handle this type."},
        LoadError{"no_function_no_args", inits(R"([{"name": "o", "args": []}])"),
                  "Object 'o' has no value: it has neither an init function nor an args entry"},
        LoadError{"empty_object_as_init_argument",
                  inits(R"([{"name": "e", "factor": 0, "function": "noop", "args": []},
                            {"name": "o", "function": "noop", "args": [{"type": "i32", "value": "e"}]}])"),
                  "Object 'e' holds no values"},
        LoadError{"huge_object_factor", inits(R"([{"name": "big", "factor": 1000000000000, "function": "noop", "args": []}])"),
                  "Object 'big' has factor 1000000000000, more than the 1048576 values all objects may hold together"},
        LoadError{"object_values_add_up",
                  inits(R"([{"name": "a", "factor": 1048000, "function": "noop", "args": []},
                            {"name": "b", "factor": 577, "args": [{"type": "i32", "value": "1"}]}])"),
                  "Object 'b' has factor 577, more than the 1048576 values all objects may hold together"},
        // Factor variables.
        LoadError{"unknown_variable", inits("[]", node(R"(, "factor": "k")")),
                  "Variable 'k' not found or does not contain a number"},
        LoadError{"digit_text_is_a_variable_name", inits("[]", node(R"(, "factor": "4")")),
                  "Variable '4' not found or does not contain a number"},
        LoadError{"variable_not_a_number", inits(kStringObj, node(R"(, "group_size": "s")")),
                  "Variable 's' found but does not contain a valid number"},
        LoadError{"variable_negative",
                  inits(R"([{"name": "m", "args": [{"type": "i32", "value": "-1"}]}])", node(R"(, "factor": "m")")),
                  "Variable 'm' found but does not contain a valid number"},
        LoadError{"variable_isize_is_not_a_count",
                  inits(R"([{"name": "m", "args": [{"type": "isize", "value": "1"}]}])", node(R"(, "factor": "m")")),
                  "Variable 'm' found but does not contain a valid number"},
        LoadError{"variable_names_empty_object", inits(kEmptyObj, node(R"(, "loop": {"name": "l", "factor": "e"})")),
                  "Object 'e' holds no values"},
        // Nodes and arguments.
        LoadError{"predecessor_declared_later",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "b", "indexes": "0"}}]},
                               {"name": "b", "function": "noop", "args": []}]})",
                  "Unknown predecessor node 'b'"},
        LoadError{"post_node_names_post_node",
                  R"({"nodes": [], "post_nodes": [{"name": "p", "function": "noop", "args": []},
                     {"name": "q", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "p", "indexes": "0"}}]}]})",
                  "Unknown predecessor node 'p'"},
        LoadError{"node_condition_operation",
                  inits("[]", node(R"(, "condition": {"function": "noop", "args": [], "operation": "eq", "value": "1", "value_type": "i32"})")),
                  "Invalid condition operation 'eq'"},
        LoadError{"node_condition_value",
                  inits("[]", node(R"(, "condition": {"function": "noop", "args": [], "operation": "Eq", "value": "x", "value_type": "i32"})")),
                  "Failed to parse condition value 'x': invalid i32: 'x'"},
        LoadError{"arg_condition_operation",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "i32", "value": "1", "condition": {"operation": "GT", "value": "1", "value_type": "i32"}}]}]})",
                  "Invalid condition operation 'GT'"},
        LoadError{"arg_condition_value",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "i32", "value": "1", "condition": {"operation": "Gt", "value": "x", "value_type": "i32"}}]}]})",
                  "invalid i32: 'x'"},
        LoadError{"constant_argument",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "i32", "value": " 1"}]}]})",
                  "invalid i32: ' 1'"},
        LoadError{"predecessor_marker_type",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": []}, {"name": "b", "function": "noop", "args": [{"type": "bool", "predecessor": {"name": "a", "indexes": "0"}}]}]})",
                  "invalid bool: '0'"},
        LoadError{"use_workers", inits("[]", node(R"(, "use_workers": "abc")")),
                  "Invalid use_workers spec 'abc': Invalid use_workers format 'abc'. Expected count (e.g., '4') or "
                  "range (e.g., '0-7')"},
        LoadError{"huge_index_range",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": []}, {"name": "b", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "a", "indexes": "0-9223372036854775807"}}]}]})",
                  "Range '0-9223372036854775807' in predecessor 'a' names more than 1048576 indexes"},
        // Counts that size per-instance tables: refused at load, naming the node.
        LoadError{"factor_beyond_u32", inits("[]", node(R"(, "factor": 4294967296)")),
                  "Node 'a' has factor 4294967296; at most 1048576 is supported"},
        LoadError{"factor_u64_max", inits("[]", node(R"(, "factor": 18446744073709551615)")),
                  "Node 'a' has factor 18446744073709551615; at most 1048576 is supported"},
        LoadError{"factor_one_past_limit", inits("[]", node(R"(, "factor": 1048577)")),
                  "Node 'a' has factor 1048577; at most 1048576 is supported"},
        LoadError{"factor_from_variable",
                  inits(R"([{"name": "n", "args": [{"type": "u64", "value": "10000000"}]}])", node(R"(, "factor": "n")")),
                  "Node 'a' has factor 10000000; at most 1048576 is supported"},
        LoadError{"group_size", inits("[]", node(R"(, "group_size": 18446744073709551615)")),
                  "Node 'a' has group_size 18446744073709551615; at most 1048576 is supported"},
        LoadError{"loop_factor", inits("[]", node(R"(, "loop": {"name": "l", "factor": 4294967296})")),
                  "Node 'a' has loop factor 4294967296; at most 1048576 is supported"},
        LoadError{"group_by",
                  R"({"nodes": [{"name": "a", "function": "noop", "args": []}, {"name": "b", "function": "noop", "args": [{"type": "$barrier", "predecessor": {"name": "a", "indexes": "0", "group_by": 4294967296}}]}]})",
                  "Predecessor 'a' has group_by 4294967296; at most 1048576 is supported"},
        LoadError{"frame_packets", net_counts("1", "64", "4294967296", "128"),
                  "Network configuration has frame_packets 4294967296; at most 1048576 is supported"},
        LoadError{"num_sockets", net_counts("65537", "64", "1", "128"),
                  "Network configuration has num_sockets 65537; at most 65536 is supported"},
        LoadError{"packet_length", net_counts("1", "65536", "1", "128"),
                  "Network configuration has packet_length 65536; at most 65535 is supported"},
        LoadError{"buffer_depth", net_counts("1", "64", "1", "18446744073709551615"),
                  "Network configuration has buffer_depth 18446744073709551615; at most 1048576 is supported"},
        // Network input.
        LoadError{"socket_type", net("TCP"), "Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
        LoadError{"address_object_not_text",
                  R"({"initializations": [{"name": "ip", "args": [{"type": "u32", "value": "1"}]}],)" + net("udp", "\"ip\"").substr(1),
                  "Network address must be a String type in init_objects"}),
    [](const ::testing::TestParamInfo<LoadError>& i) { return std::string(i.param.name); });

// --- index expressions --------------------------------------------------------

struct IndexCase {
  const char* text;
  // Compared in order when the expression is valid; cases that expect an error leave it empty and
  // it is not looked at.
  std::vector<int64_t> indexes;
  std::string error;  // empty when the expression is valid
};

class IndexExpressions : public ::testing::TestWithParam<IndexCase> {
 protected:
  // One value list per slot. Apart from usable counts there is a negative number, a string and an
  // empty list, which reach the different error messages, and an i128 holding 3 to show that wide
  // integers are accepted when they fit.
  ObjectList objects{{CmTypes::Usize(0)}, {CmTypes::Usize(1)}, {CmTypes::U32(4)}, {CmTypes::I32(-1)},
                     {CmTypes::String("x")}, {}, {CmTypes::I128(static_cast<varek_types::i128>(3))}};
  // The numbers are positions in objects above, so the two lists must be changed together.
  ObjectNames names{{"$index", 0}, {"$workers", 1}, {"n", 2}, {"neg", 3}, {"s", 4}, {"e", 5}, {"w", 6}};
};

TEST_P(IndexExpressions, Evaluate) {
  const IndexCase& c = GetParam();
  // "P" is just the predecessor name that the messages quote; no node of that name is needed.
  auto r = graph_gen::parse_predecessor(c.text, "P", objects, names);
  // An empty expected error selects the success branch. "3-1" shows why the index list cannot be
  // used for this choice: it is valid and yields no indexes.
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.indexes);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// A comma is looked for before a dash: "-1, 0, 1" is a list with a signed number, while "-1" alone
// is a range with an empty start. With n = 4, "0-n" stops before 4 and gives 0 to 3, whereas "n-5"
// includes the written 5 and gives 4 and 5. "w-w" runs from 3 up to but excluding 3 and is empty.
// In "1-2-9" the third piece is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexExpressions,
    ::testing::Values(
        // Lists: trimmed signed integers, no object names.
        IndexCase{"-1, 0, 1", {-1, 0, 1}, ""}, IndexCase{"+2,-3", {2, -3}, ""},
        IndexCase{"1, x", {}, "Invalid index 'x' in predecessor 'P'"},
        IndexCase{"1,n", {}, "Invalid index 'n' in predecessor 'P'"},
        IndexCase{"1,", {}, "Invalid index '' in predecessor 'P'"},
        // Ranges: written end inclusive, object end exclusive, pieces untrimmed.
        IndexCase{"0-3", {0, 1, 2, 3}, ""}, IndexCase{"0-n", {0, 1, 2, 3}, ""}, IndexCase{"3-1", {}, ""},
        IndexCase{"n-5", {4, 5}, ""}, IndexCase{"w-w", {}, ""}, IndexCase{"1-2-9", {1, 2}, ""},
        IndexCase{"-1", {}, "Invalid range start '' in predecessor 'P'"},
        IndexCase{"0 - 3", {}, "Invalid range start '0 ' in predecessor 'P'"},
        IndexCase{"0-x", {}, "Invalid range end 'x' in predecessor 'P'"},
        IndexCase{"neg-3", {}, "Range start 'neg' is not a valid non-negative integer"},
        IndexCase{"0-s", {}, "Range end 's' is not a valid non-negative integer"},
        IndexCase{"0-e", {}, "Object 'e' holds no values"},
        // Single index.
        IndexCase{"5", {5}, ""}, IndexCase{"+5", {5}, ""}, IndexCase{"n", {4}, ""}, IndexCase{"$workers", {1}, ""},
        IndexCase{" 5", {}, "Invalid index ' 5' in predecessor 'P'"},
        IndexCase{"+", {}, "Invalid index '+' in predecessor 'P'"},
        IndexCase{"s", {}, "Index ref 's' is not a valid non-negative integer"},
        IndexCase{"e", {}, "Object 'e' holds no values"}));

// --- files -------------------------------------------------------------------

TEST(GraphLoaderFile, ReadsFileAndReportsOpenFailure) {
  std::string path = ::testing::TempDir() + "graph_loader_test.json";
  {
    // The inner block closes the stream at its end, which flushes the text to disk before the
    // loader opens the same path.
    std::ofstream f(path);
    f << R"({"nodes": [{"name": "a", "function": "noop", "factor": 2, "args": []}]})";
  }
  auto ok = graph_gen::from_json(path, 1);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // at() throws on an empty list, so a missing node shows up as a test failure and not as an
  // invalid access.
  EXPECT_EQ(ok->graph.nodes.at(0).factor, 2u);
  std::remove(path.c_str());

  // The message has to carry the path, the system's text and the error number, here 2 for a path
  // that does not exist.
  auto missing = graph_gen::from_json("/nonexistent/graph.json", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot open graph file '/nonexistent/graph.json': No such file or directory (os error 2)");

  // A path that opens but cannot be read returns the read error unwrapped.
  auto dir = graph_gen::from_json(::testing::TempDir(), 1);
  ASSERT_FALSE(dir.ok());
  // On Linux a directory can be opened for reading and the failure comes with the first read, as
  // error 21. The message has no path in it, unlike the open failure above.
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

// Node ids are 16-bit: one node more than they can address is refused by the
// loader instead of tripping the model's id assertion.
TEST(GraphLoader, RefusesMoreNodesThanIdsCanAddress) {
  // Builds a graph of n independent nodes named n0, n1 and so on, so that nothing but their number
  // can cause a refusal.
  auto nodes_json = [](size_t n) {
    std::string s = R"({"nodes": [)";
    for (size_t i = 0; i < n; ++i) {
      // The comma goes before every element except the first, because the reader refuses a
      // trailing comma.
      if (i) s += ',';
      s += R"({"name": "n)" + std::to_string(i) + R"(", "function": "noop", "args": []})";
    }
    return s + "]}";
  };
  // 65536 nodes use the ids 0 to 65535, which is the full range of a uint16_t, so this is the
  // largest graph that loads.
  EXPECT_TRUE(graph_gen::from_json_str(nodes_json(65536), 1).ok());
  // The last of these nodes would need id 65536, which wraps to 0 in 16 bits and would collide
  // with the first node.
  auto r = graph_gen::from_json_str(nodes_json(65537), 1);
  ASSERT_FALSE(r.ok());
  // The message gives two limits of 65536 because main and post nodes are numbered separately.
  EXPECT_EQ(r.error(), "Graph has too many nodes: at most 65536 main nodes and 65536 post nodes are supported");
}

}  // namespace
}  // namespace varek_core
