// Graph model: edges, dependency counts, condition indexes, predecessor
// instances and the printed summary.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/log.hpp"
#include "graph/graph.hpp"

namespace varek_core {
namespace {

using varek_types::CmTypes;

// Sets value and pred_node to the same p, so the two references to the predecessor agree in the
// cases below; group_by stays unset unless a case passes it.
Arg dep(uint16_t p, std::vector<int64_t> idx, std::optional<uint64_t> group_by = {}) {
  Arg a;
  a.value = CmTypes::Dep(p);
  a.pred_node = p;
  a.indexes = std::move(idx);
  a.group_by = group_by;
  return a;
}
// Differs from dep in value alone, where the predecessor appears as decimal text; pred_node,
// indexes and group_by stay as dep set them. A dep and a barrier over equal indexes therefore
// differ in kind and nothing else.
Arg barrier(uint16_t p, std::vector<int64_t> idx, std::optional<uint64_t> group_by = {}) {
  Arg a = dep(p, std::move(idx), group_by);
  a.value = CmTypes::Barrier(std::to_string(p));
  return a;
}
// Leaves pred_node, indexes and group_by at their defaults, so mixing it into a list shows that an
// argument without a predecessor adds nothing to the count.
Arg constant(int32_t v) {
  Arg a;
  a.value = CmTypes::I32(v);
  return a;
}
// Both ends are included: iota(0, 7) names all instances of a predecessor with factor 8, and
// iota(2, 5) gives 2, 3, 4, 5. A start above the end gives an empty list.
std::vector<int64_t> iota(int64_t from, int64_t to_inclusive) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to_inclusive; ++i) v.push_back(i);
  return v;
}
// The id must equal the position the node is about to take in its list, because add_node and
// add_post_node end the process on a mismatch.
Node make(uint16_t id, std::string name, uint64_t factor, std::vector<Arg> args = {},
          std::optional<uint64_t> group_size = {}) {
  Node n;
  n.id = id;
  n.name = std::move(name);
  n.function = "noop";
  n.factor = factor;
  n.args = std::move(args);
  n.group_size = group_size;
  return n;
}

struct DepCase {
  // Becomes part of the gtest name, so it has to be unique within the suite and keep to letters,
  // digits and underscores.
  const char* name;
  std::vector<uint64_t> pred_factors;  // nodes 0..k-1, without arguments
  uint64_t factor;
  std::optional<uint64_t> group_size;
  // Predecessor ids in here must be below pred_factors.size(), since the tested node itself takes
  // that id.
  std::vector<Arg> args;
  uint64_t expected;
};

class DependencyCounts : public ::testing::TestWithParam<DepCase> {};

// After the loop id equals the number of predecessors, so the node under test lands last. The
// predecessors have no arguments and must count 0. Writing i + 1 < size() instead of i < size() -
// 1 avoids unsigned wraparound on an empty result.
TEST_P(DependencyCounts, CountOfLastNode) {
  const DepCase& c = GetParam();
  Graph g;
  uint16_t id = 0;
  for (uint64_t f : c.pred_factors) {
    g.add_node(make(id, std::string("p").append(std::to_string(id)), f));
    ++id;
  }
  g.add_node(make(id, "n", c.factor, c.args, c.group_size));
  auto counts = g.dependency_count_vec();
  ASSERT_EQ(counts.size(), g.nodes.size());
  for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 0u) << "initial node " << i;
  EXPECT_EQ(counts.back(), c.expected);
}

// A gapless block as long as the factor counts just its own instances: indexes 2-5 with factor 4
// give 4. A gap ({0, 2}, factor 2) or another length ({0, 1}, factor 3) counts all 8 instances.
// Separate single indexes 2 and 5 merge into the hull 2-5, hence 4. With factor 8 and group_size 2
// there are 8 / 2 = 4 groups, each counting 8 completions, hence 32. Different predecessors add
// up: 3 + 5 = 8. Factor 0 matches no block length, so that node counts all 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyCounts,
    ::testing::Values(
        DepCase{"block_of_part_of_predecessor", {8}, 4, {}, {dep(0, iota(2, 5))}, 4},
        DepCase{"all_of_predecessor", {8}, 4, {}, {dep(0, iota(0, 7))}, 8},
        DepCase{"block_with_gap_waits_for_all", {8}, 2, {}, {dep(0, {0, 2})}, 8},
        DepCase{"block_size_differs_from_factor", {8}, 3, {}, {dep(0, iota(0, 1))}, 8},
        DepCase{"same_predecessor_counted_once", {8}, 1, {}, {dep(0, iota(0, 7)), dep(0, {0})}, 8},
        DepCase{"barrier_decides_for_shared_predecessor", {8}, 1, {}, {dep(0, iota(0, 7)), barrier(0, iota(0, 7))}, 8},
        // Arguments reading one predecessor differently: the merged edge
        // listens to every instance of it, once per counter group.
        DepCase{"merged_single_index_and_barrier", {8}, 1, {}, {dep(0, {0}), barrier(0, iota(0, 15), 4)}, 8},
        DepCase{"merged_range_and_single_index", {2}, 1, {}, {dep(0, iota(0, 1)), dep(0, {0})}, 2},
        DepCase{"merged_blocks_count_their_hull", {8}, 1, {}, {dep(0, {2}), dep(0, {5})}, 4},
        DepCase{"merged_barrier_counts_every_group", {8}, 8, 2, {dep(0, {0}), barrier(0, iota(0, 7))}, 32},
        DepCase{"barrier_group_by_exact", {16}, 4, {}, {barrier(0, iota(0, 15), 4)}, 16},
        // A group_by that does not split the block into the node's groups
        // (zero, a remainder, more groups than instances) waits for the
        // whole block: its count is what the edge delivers.
        DepCase{"barrier_group_by_zero", {16}, 1, {}, {barrier(0, iota(0, 15), 0)}, 16},
        DepCase{"barrier_group_by_remainder", {16}, 1, {}, {barrier(0, iota(0, 9), 4)}, 10},
        DepCase{"plain_group_by_more_groups_than_instances", {8}, 2, {}, {dep(0, iota(0, 7), 2)}, 8},
        DepCase{"barrier_times_dependency_groups", {8}, 8, 2, {barrier(0, iota(0, 7))}, 32},
        DepCase{"group_size_not_below_factor_is_one_group", {8}, 8, 8, {barrier(0, iota(0, 7))}, 8},
        DepCase{"plain_group_by_counts_indexes", {8}, 1, {}, {dep(0, {0, 1, 2}, 5)}, 3},
        DepCase{"plain_group_by_without_indexes", {8}, 1, {}, {dep(0, {}, 5)}, 8},
        DepCase{"predecessors_add_up", {3, 5}, 1, {}, {constant(1), dep(0, iota(0, 2)), dep(1, iota(0, 4))}, 8},
        DepCase{"one_index_per_instance", {3, 5}, 1, {}, {dep(0, {2}), dep(1, {0})}, 2},
        DepCase{"zero_factor_node", {4}, 0, {}, {dep(0, {0})}, 4}),
    [](const ::testing::TestParamInfo<DepCase>& i) { return std::string(i.param.name); });

TEST(GraphModel, EdgesInitialAndConditionNodes) {
  Graph g;
  g.add_node(make(0, "a", 2));
  // Two arguments read node 0, yet node 1 must show up once in its successor list.
  g.add_node(make(1, "b", 1, {dep(0, {0}), dep(0, {1})}));
  Node c = make(2, "c", 1, {constant(1), dep(1, {0}), dep(0, {0})});
  c.args[0].condition = ArgCondition{ConditionOp::Eq, CmTypes::I32(1)};
  // Arguments 0 and 2 carry conditions and argument 1 does not, which gives the list {0, 2}.
  // Argument 0 is a constant, so a condition needs no predecessor.
  c.args[2].condition = ArgCondition{ConditionOp::Lt, CmTypes::I32(1)};
  g.add_node(std::move(c));
  Node d = make(3, "d", 1);
  // Without arguments the node still counts as initial despite its condition, so 3 is expected in
  // both initial_nodes and condition_nodes.
  d.condition = NodeCondition{"noop", {}, ConditionOp::Gt, CmTypes::I32(0)};
  g.add_node(std::move(d));

  EXPECT_EQ(g.initial_nodes, (std::vector<uint16_t>{0, 3}));
  // Entry p lists each successor once; the list stops at the last node with a successor.
  EXPECT_EQ(g.successors, (std::vector<std::vector<uint16_t>>{{1, 2}, {2}}));
  EXPECT_EQ(g.condition_nodes, (std::set<uint16_t>{2, 3}));
  // A node condition alone contributes no list.
  EXPECT_EQ(g.get_condition_indexes(), (std::vector<std::vector<size_t>>{{0, 2}}));
}

// Post node ids start again at 0 although the graph already has a node 0. The dependency of "p"
// must not create a successor entry, and "q", which has no arguments, must not join initial_nodes.
TEST(GraphModel, PostNodesStaySeparate) {
  Graph g;
  g.add_node(make(0, "a", 1));
  g.add_post_node(make(0, "p", 1, {dep(0, {0})}));
  g.add_post_node(make(1, "q", 1));
  ASSERT_TRUE(g.post_nodes.has_value());
  EXPECT_EQ(g.post_nodes->size(), 2u);
  EXPECT_TRUE(g.successors.empty());
  EXPECT_EQ(g.initial_nodes, std::vector<uint16_t>{0});
}

TEST(GraphModel, NetworkConfigIsSharedAndReplaced) {
  Graph g;
  GraphNetworkConfig c;
  c.start_port = 1;
  g.set_network_config(c);
  c.start_port = 2;
  g.set_network_config(c);
  ASSERT_TRUE(g.network_config);
  EXPECT_EQ(g.network_config->start_port, 2u);
}

// The result is the remainder of i + d by f, with the sign of the sum: 5 - 7 = -2 stays -2 for
// factor 4 instead of becoming 2. The last case needs a sum wider than 64 bits:
// 9223372036854775808 % 10 is 8, while a wrapped, negative sum would give -8.
TEST(GraphModel, FindPredIndexKeepsSignOfSum) {
  struct Case {
    int64_t i, d;
    uint64_t f;
    int64_t expected;
  };
  for (const Case& c : {Case{5, -7, 4, -2}, Case{3, 1, 4, 0}, Case{6, 1, 4, 3}, Case{-9, 0, 4, -1}, Case{0, 0, 1, 0},
                        Case{std::numeric_limits<int64_t>::max(), 1, 10, 8}}) {
    EXPECT_EQ(Graph::find_pred_index(c.i, c.d, c.f), c.expected) << c.i << " " << c.d << " " << c.f;
  }
}

// EXPECT_EXIT runs each statement in a child process and matches its stderr as a regular
// expression, which is why the parentheses in the messages are escaped. Exit code 101 is part of
// the expectation.
TEST(GraphModelDeath, InternalInconsistenciesAreFatal) {
  EXPECT_EXIT(Graph::find_pred_index(1, 0, 0), ::testing::ExitedWithCode(101),
              "Predecessor factor is 0 - check your graph configuration");
  EXPECT_EXIT(
      {
        Graph g;
        g.add_node(make(1, "a", 1));
      },
      ::testing::ExitedWithCode(101), "assertion failed: node.id as usize == self.nodes.len\\(\\)");
  // The first post node has a check of its own with a different message; the comparison with the
  // list length applies from the second one on, as the next case shows.
  EXPECT_EXIT(
      {
        Graph g;
        g.add_post_node(make(1, "p", 1));
      },
      ::testing::ExitedWithCode(101), "assertion failed: node.id == 0");
  EXPECT_EXIT(
      {
        Graph g;
        g.add_post_node(make(0, "p", 1));
        g.add_post_node(make(0, "q", 1));
      },
      ::testing::ExitedWithCode(101), "assertion failed: node.id as usize == post_nodes.len\\(\\)");
}

TEST(GraphModel, PrintedSummary) {
  Graph g;
  // The quote in the name checks that names are printed escaped, as a\"b.
  g.add_node(make(0, "a\"b", 4));
  g.add_node(make(1, "c", 2, {dep(0, {0})}));
  g.add_node(make(2, "d", 1, {dep(0, {0}), dep(1, {0})}));
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"a\\\"b\" (4)\n"
            "  1: \"c\" (2)\n"
            "  2: \"d\" (1)\n"
            "No post nodes.\n"
            "Initial Nodes: [0]\n"
            "Successors: [[1, 2], [2]]\n");

  // A post node replaces the "No post nodes." line with a section of its own; the initial nodes
  // and successors must print as before.
  g.add_post_node(make(0, "p", 3));
  ::testing::internal::CaptureStdout();
  g.print_graph();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Graph:\n"
            "  0: \"a\\\"b\" (4)\n"
            "  1: \"c\" (2)\n"
            "  2: \"d\" (1)\n"
            "Post Nodes:\n"
            "  0: \"p\" (3)\n"
            "Initial Nodes: [0]\n"
            "Successors: [[1, 2], [2]]\n");

  Graph empty;
  EXPECT_EQ(empty.graph_text(), "Graph:\nNo post nodes.\nInitial Nodes: []\nSuccessors: []\n");
}

TEST(GraphModel, DependencyCountDebugLines) {
  ASSERT_TRUE(logging::install(logging::Filter::single(logging::Level::Debug), false));
  Graph g;
  g.add_node(make(0, "a", 8));
  g.add_node(make(1, "b", 16));
  // 8 / 2 = 4 groups each wait for 8 instances, so the log must report adding=32.
  g.add_node(make(2, "c", 8, {barrier(0, iota(0, 7))}, 2));
  // 16 indexes in groups of 4 make 4 barrier groups, one per instance, and 16 completions in
  // total.
  g.add_node(make(3, "e", 4, {barrier(1, iota(0, 15), 4)}));
  // One instance cannot hold two barrier groups: counted from the edge.
  g.add_node(make(4, "f", 1, {barrier(0, iota(0, 7), 4)}));
  ::testing::internal::CaptureStdout();
  g.dependency_count_vec();
  // Has to come before the capture ends, so that lines still held by the logger reach the captured
  // text.
  logging::flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* line :
       {"DEPCOUNT: node=c, factor=8, group_size=Some(2), num_groups=4, group_by=None, contributing=8, "
        "dep_count_before=0, adding=32",
        "DEPCOUNT FINAL: node=c, factor=8, total_dep_count=32, threshold=4",
        "DEPCOUNT: node=e, factor=4, group_size=None, num_barrier_groups=4, group_by=4, indexes.len()=16, "
        "dep_count_before=0, adding=16",
        "DEPCOUNT EDGE: node=f, predecessor=a, merged=false, regrouped=true, dep_count_before=0, adding=8",
        "DEPCOUNT FINAL: node=a, factor=8, total_dep_count=0, threshold=0"}) {
    // Searches for a substring, so whatever the logger puts around a message does not matter, and
    // neither does the order of the lines.
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
}

}  // namespace
}  // namespace varek_core
