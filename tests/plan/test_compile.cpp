/*
 * Compiles small graphs and compares the resulting tables with values worked out by hand. A graph
 * from make_graph goes through compile_graph, and the tests then read two parts of the result:
 * node_cache, indexed by node id, for argument plans and flags, and successor_arena, indexed by
 * predecessor, for the edges that lead out of a node. Bad input is checked through the exit of a
 * child process. The last test skips compilation and runs the wait analysis directly on the
 * graph's edge tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "graph_fixture.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/compile/wait_analysis.hpp"

namespace {

using namespace plan_test;
using varek_core::GraphCompiled;
using varek_core::GraphSpec;
using varek_core::SuccEdge;
using Objects = std::vector<std::vector<CmTypes>>;

// Objects 0 and 1 have a role of their own: a reference to 0 is recorded as an index position and
// a reference to 1 as a worker position. Tests append their own objects after these two, so theirs
// start at 2.
Objects builtin_objects() { return {{CmTypes::Usize(0)}, {CmTypes::Usize(1)}}; }

// The graph is taken by value, so a test that passes a named graph keeps its copy and can compare
// the result with it afterwards.
GraphCompiled compile_graph(Graph g, Objects objects = builtin_objects(),
                            varek_core::GroupLookup groups = nullptr) {
  return varek_core::compile(GraphSpec{std::move(g), std::move(objects)}, groups);
}

// Compiles with VAREK_DISABLE_ARG_TEMPLATES set to `value` (nullptr: unset).
GraphCompiled compile_with_env(const char* value, Graph g) {
  // Unset and empty have to be kept apart, because an empty value also turns templates off. The
  // variable must be in place before compile_graph runs, and it is removed afterwards so that
  // later tests in this process do not see it.
  if (value)
    setenv("VAREK_DISABLE_ARG_TEMPLATES", value, 1);
  else
    unsetenv("VAREK_DISABLE_ARG_TEMPLATES");
  GraphCompiled c = compile_graph(std::move(g));
  unsetenv("VAREK_DISABLE_ARG_TEMPLATES");
  return c;
}

TEST(CompileDeathTest, UnknownFunctionsAndMissingObjectsEndTheProcess) {
  // The threadsafe style runs the test binary again for each death test instead of continuing in a
  // plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is a regular expression matched against the child's standard error, which is why
  // the dollar sign in one case is escaped. Argument numbers in messages count from 0: in the case
  // with object 7 the constant is argument 0 and the reference is argument 1.
  struct Case {
    const char* name;
    NodeSpec node;
    const char* message;
  } cases[] = {
      {"capitalised", NodeSpec("n").with_function("Noop"), "Function 'Noop' not found in registry"},
      {"trailing space", NodeSpec("n").with_function("noop "), "Function 'noop ' not found in registry"},
      {"network function on an ordinary node", NodeSpec("n").with_function("$network"),
       "Function '\\$network' not found in registry"},
      {"condition function",
       NodeSpec("n").with_condition(NodeCondition{"nope", {}, ConditionOp::Eq, CmTypes::None()}),
       "Function 'nope' not found in registry"},
      {"object past the end", NodeSpec("n", 1, {constant(CmTypes::I32(1)), ref(7)}),
       "Node 'n' argument 1 refers to object 7, which does not exist"},
      {"object without values", NodeSpec("n", 1, {ref(2)}),
       "Node 'n' argument 0 refers to object 2, which holds no values"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Objects objects = builtin_objects();
    // With this entry there are three objects, so index 2 exists but is empty while index 7 is out
    // of range; the two give different messages.
    objects.push_back({});  // object 2 holds nothing
    EXPECT_EXIT(compile_graph(make_graph({c.node}), objects), testing::ExitedWithCode(101), c.message);
  }
}

TEST(Compile, ArgumentPlanPlacesConstantsAndRecordsPerCallPositions) {
  Objects objects = builtin_objects();
  objects.push_back({CmTypes::String("one")});                    // 2
  objects.push_back({CmTypes::I32(10), CmTypes::I32(11)});         // 3
  // Node n has nine arguments. Dropping the conditional one at index 1 moves the later ones down
  // by one, so ref(2), written at index 5, lands at position 4, and the last template slot stays
  // empty.
  const Graph g = make_graph({{"q", 2},
                              {"n",
                               2,
                               {constant(CmTypes::I32(5)), conditional(res(0, {0})), res(0, {0}), ref(0), ref(1),
                                ref(2), ref(3), barrier(0, {0, 1}), dep(0, {0, 1})}}});
  const GraphCompiled c = compile_graph(g, objects);
  const auto& a = c.node_cache[1].arg_cache;
  // Full length, retained arguments renumbered from 0 (the conditional one dropped).
  ASSERT_EQ(a.template_args.size(), 9u);
  EXPECT_EQ(a.template_args[0], CmTypes::I32(5));
  // Object 2 holds a single value, so the value itself goes into the template. Object 3 holds two,
  // so its position and both values are recorded instead.
  EXPECT_EQ(a.template_args[4], CmTypes::String("one"));
  for (size_t pos : {1, 2, 3, 5, 6, 7, 8}) EXPECT_TRUE(a.template_args[pos].is_none()) << pos;
  // These are the Res and the Dep. The barrier, at position 6 after renumbering, appears in none
  // of the position lists.
  EXPECT_EQ(a.pred_positions, (std::vector<size_t>{1, 7}));
  EXPECT_EQ(a.index_positions, std::vector<size_t>{2});
  EXPECT_EQ(a.worker_positions, std::vector<size_t>{3});
  EXPECT_EQ(a.object_positions, std::vector<size_t>{5});
  ASSERT_EQ(a.object_values.size(), 1u);
  EXPECT_EQ(a.object_values[0], objects[3]);
  ASSERT_EQ(a.res_preds.size(), 2u);
  EXPECT_EQ(a.res_preds[0].pred, 0u);
  EXPECT_EQ(a.res_preds[1].pred, 0u);
  EXPECT_FALSE(a.res_preds[0].is_dependency_only);
  EXPECT_EQ(a.res_preds[0].indexes, std::vector<int64_t>{0});
  EXPECT_EQ(a.res_preds[0].pred_factor, 2u);
  EXPECT_EQ(a.res_preds[0].node_factor, 2u);
  // A Dep gives ordering without data, so its entry has no indexes and a predecessor factor of 0,
  // although it was written with indexes 0 and 1.
  EXPECT_TRUE(a.res_preds[1].is_dependency_only);
  EXPECT_EQ(a.res_preds[1].pred_factor, 0u);
  EXPECT_TRUE(a.res_preds[1].indexes.empty());
  EXPECT_EQ(a.res_preds[1].node_factor, 2u);
}

// In a condition's own plan a conditional argument is kept, unlike in a node's ordinary plan. The
// Res therefore stays at position 0 and the U8 constant at 1; if the Res were dropped, the
// constant would move to 0.
TEST(Compile, ConditionPlanKeepsConditionalArgumentsAndConstantNodesAreComplete) {
  NodeCondition cond{"noop", {conditional(res(0, {0})), constant(CmTypes::U8(3))}, ConditionOp::Neq,
                     CmTypes::I32(4)};
  const Graph g = make_graph({NodeSpec("k", 1, {constant(CmTypes::I32(1)), constant(CmTypes::F64(2.5))}),
                              NodeSpec("n", 1, {res(0, {0})}).with_condition(cond)});
  const GraphCompiled c = compile_graph(g);
  const auto& k = c.node_cache[0];
  EXPECT_EQ(k.arg_cache.template_args, (std::vector<CmTypes>{CmTypes::I32(1), CmTypes::F64(2.5)}));
  EXPECT_TRUE(k.arg_cache.pred_positions.empty());
  EXPECT_TRUE(k.use_arg_template);
  const auto& cc = c.node_cache[1].condition;
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->operation, ConditionOp::Neq);
  EXPECT_EQ(cc->value, CmTypes::I32(4));
  EXPECT_EQ(cc->arg_cache.pred_positions, std::vector<size_t>{0});
  EXPECT_EQ(cc->arg_cache.template_args[1], CmTypes::U8(3));
  ASSERT_EQ(cc->arg_cache.res_preds.size(), 1u);
  EXPECT_TRUE(c.node_cache[1].condition_node);
  // Node k feeds node n, which has a condition, so the flag is false for k.
  EXPECT_FALSE(c.node_cache[0].no_conditional_successor);
}

TEST(Compile, ArgumentTemplatesFollowEnvironmentAndReadPlans) {
  const auto graph = [] {
    return make_graph({{"p", 8},
                       {"same", 3, {res(0, {0, 1, 2})}},   // 3 indexes, factor 3
                       {"multi", 4, {res(0, {0, 1, 2})}},  // 3 indexes, factor 4
                       {"single", 4, {res(0, {1})}}});
  };
  // With the variable unset, a template is used when the index count equals the factor (3 and 3)
  // or when there is a single index, but not for 3 indexes over 4 instances. Setting the variable
  // turns all three off, whatever its value.
  struct Case {
    const char* env;
    bool same, multi, single;
  } cases[] = {{nullptr, true, false, true}, {"", false, false, false}, {"1", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const GraphCompiled g = compile_with_env(c.env, graph());
    EXPECT_EQ(g.node_cache[1].use_arg_template, c.same);
    EXPECT_EQ(g.node_cache[2].use_arg_template, c.multi);
    EXPECT_EQ(g.node_cache[3].use_arg_template, c.single);
    for (const auto& e : g.node_cache) EXPECT_FALSE(e.unchecked);
  }
}

TEST(Compile, EdgesCarryRangeGroupAndDirectOffset) {
  const Graph g = make_graph({{"p", 8},
                              {"upper", 4, {res(0, range(4, 8))}},               // listens to [4, 8)
                              {"twin", 8, {res(0, {0})}},                         // one-to-one, offset 0
                              {"grouped", 2, {barrier(0, range(0, 8), 4)}},       // groups of 4
                              {"whole", 4, {res(0, range(0, 8))}},                // every index
                              {"shifted", 8, {constant(CmTypes::I32(0)), res(0, {-1}), res(2, {3})}}});
  const GraphCompiled c = compile_graph(g);
  const auto edges = c.successor_arena.of(0);
  ASSERT_EQ(edges.size(), 5u);
  // A low of 0 with a high of UINT32_MAX means no limit. Reading all 8 instances of p is stored
  // that way for "whole", while "grouped" covers the same range but keeps 0 to 8 next to its
  // divisor.
  struct Want {
    uint16_t succ;
    uint32_t low, high, divisor;
    bool direct;
    int32_t offset;
  } want[] = {
      {1, 4, 8, 0, false, 0},          {2, 0, UINT32_MAX, 0, true, 0}, {3, 0, 8, 4, false, 0},
      {4, 0, UINT32_MAX, 0, false, 0}, {5, 0, UINT32_MAX, 0, true, -1},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const SuccEdge& e = edges[i];
    EXPECT_EQ(e.successor, want[i].succ);
    // The modulus is the successor's factor, not that of the predecessor whose edge this is.
    EXPECT_EQ(e.modulus, g.nodes[want[i].succ].factor);
    EXPECT_EQ(e.low, want[i].low);
    EXPECT_EQ(e.high, want[i].high);
    EXPECT_EQ(e.group_divisor, want[i].divisor);
    EXPECT_EQ(e.direct, want[i].direct);
    EXPECT_EQ(e.direct_offset, want[i].offset);
  }
  EXPECT_TRUE(edges[0].listens(4) && edges[0].listens(7));
  EXPECT_FALSE(edges[0].listens(3));
  // Predecessor instance 5 falls in group 5 / 4 = 1, the second group of four.
  EXPECT_EQ(edges[2].group_of(5), 1u);
  EXPECT_EQ(edges[4].direct_instance(0), 1u);  // offset -1: predecessor 0 releases instance 1
  // Edges of node 2 follow node 0's in the flat list.
  EXPECT_EQ(c.successor_arena.ranges[2], (std::pair<uint32_t, uint32_t>{5, 1}));
  EXPECT_EQ(c.successor_arena.of(2)[0].direct_offset, 3);
  EXPECT_EQ(c.successor_arena.of(5).size(), 0u);
  EXPECT_EQ(c.node_count, 6u);
}

TEST(Compile, NodeFlags) {
  // This Res on node 1 adds no edge: node 1 has three readers in the graph, yet its expected
  // successor count is 2, for nodes 2 and 3.
  NodeCondition cond{"noop", {res(1, {0})}, ConditionOp::Eq, CmTypes::None()};
  const Graph g = make_graph({
      {"src", 4},                                                   // 0
      {"fan", 4, {res(0, {0})}},                                    // 1: one Res of an equal factor
      {"dep_only", 4, {dep(1, {0})}},                               // 2
      {"two", 4, {res(0, {0}), res(1, {0})}},                       // 3
      NodeSpec("cond", 1, {dep(2, {0})}).with_condition(cond),      // 4: reads 1 only in its condition
      {"one", 1, {res(0, {0})}},                                    // 5: factor 1 cannot fan out
      {"bar", 4, {res(0, {0}), barrier(3, range(0, 4))}},           // 6
  });
  const GraphCompiled c = compile_graph(g);
  // Predecessors of each node, and the fan-out flags the edges into it carry.
  std::vector<std::set<uint16_t>> preds(7);
  // A set shows whether all edges into a node agree: one element means they carry the same flag,
  // and an empty set means the node has no incoming edge.
  std::vector<std::set<int>> fanout_flags(7);
  // Edges are stored by predecessor, so the loop over all predecessors turns them round to give a
  // view by successor.
  for (uint16_t p = 0; p < 7; ++p)
    for (const SuccEdge& e : c.successor_arena.of(p)) {
      preds[e.successor].insert(p);
      fanout_flags[e.successor].insert(e.successor_is_fanout);
    }
  // A result is stored when some node reads it through a Res. Node 2 is read through a Dep and
  // node 3 through a barrier, so neither is stored. Node 2 alone has a conditional successor, node
  // 4.
  struct Want {
    bool initial, store, no_cond_succ;
    std::set<int> fan_out;  // successor_is_fanout of the edges into the node
    uint64_t successors;
  } want[] = {
      {true, true, true, {}, 4},       {false, true, true, {1}, 2}, {false, false, false, {0}, 1},
      {false, false, true, {0}, 1},    {false, false, true, {0}, 0}, {false, false, true, {0}, 0},
      {false, false, true, {0}, 0},
  };
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(g.nodes[i].name);
    const auto& e = c.node_cache[i];
    EXPECT_EQ(e.initial, want[i].initial);
    EXPECT_EQ(e.store_result, want[i].store);
    EXPECT_EQ(e.no_conditional_successor, want[i].no_cond_succ);
    EXPECT_EQ(fanout_flags[i], want[i].fan_out);
    EXPECT_EQ(c.successor_arena.of(i).size(), want[i].successors);
  }
  EXPECT_EQ(preds[3], (std::set<uint16_t>{0, 1}));
  EXPECT_EQ(c.successor_arena.of(2)[0].successor_is_conditional, 1);
}

TEST(Compile, NetworkNodeAndAffinityGroups) {
  using varek_core::WorkerRangeSpec;
  const Graph g = make_graph({NodeSpec("$network", 3).with_function("$network"),
                              NodeSpec("rx", 3, {res(0, {0})}).with_workers(WorkerRangeSpec{WorkerRangeSpec::Count{2}}),
                              {"tail", 1, {dep(1, {0})}}});
  // The lookup receives a node's optional worker range and answers with a group number. Here 7
  // stands for a node with a range and 0 for one without, so the two results below show which
  // nodes passed one.
  const GraphCompiled c = compile_graph(g, builtin_objects(), [](const std::optional<WorkerRangeSpec>& w) {
    return w ? uint64_t{7} : uint64_t{0};
  });
  const auto& net = c.node_cache[0];
  // The network node gets the default pointer instead of a registry entry, although the same
  // function name on a node called "n" ends the process in the death test above.
  EXPECT_EQ(net.function, varek_types::default_pointer());
  EXPECT_TRUE(net.arg_cache.template_args.empty());
  EXPECT_TRUE(net.store_result);
  // It has no predecessors, yet it is not initial, unlike "src" in NodeFlags.
  EXPECT_FALSE(net.initial);
  EXPECT_FALSE(net.condition_node);
  EXPECT_FALSE(net.use_arg_template);
  EXPECT_FALSE(c.node_cache[1].store_result);  // read only through Dep
  EXPECT_EQ(c.node_cache[1].affinity_group, 7u);
  EXPECT_EQ(c.node_cache[2].affinity_group, 0u);
}

TEST(Compile, WarnsAboutArgumentsThatCanWaitOnAWorker) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    // Nodes are numbered by their place in the list and arguments from 0, so {2, 1} is the second
    // argument of the third node. An empty set means that no argument is reported.
    std::set<std::pair<uint16_t, size_t>> risky;  // (node, argument)
  } cases[] = {
      {"one-to-one chain", {{"a", 4}, {"b", 4, {res(0, {0})}}, {"c", 4, {res(1, {0})}}}, {}},
      {"fan-in through a barrier", {{"a", 8}, {"b", 1, {barrier(0, range(0, 8)), res(0, {3})}}}, {}},
      {"whole predecessor, single instance", {{"a", 8}, {"b", 1, {res(0, {5})}}}, {}},
      {"indexes as many as instances, one predecessor", {{"a", 4}, {"b", 4, {res(0, range(0, 4))}}}, {}},
      {"single index of a larger predecessor", {{"a", 4}, {"b", 2, {res(0, {0})}}}, {{1, 0}}},
      {"several indexes, count differs from factor", {{"a", 8}, {"b", 4, {res(0, {0, 1, 2})}}}, {{1, 0}}},
      {"released by another predecessor",
       {{"a", 4}, {"z", 4}, {"b", 4, {res(0, {0}), res(1, {0})}}},
       {{2, 0}, {2, 1}}},
      {"index before the first instance", {{"a", 2}, {"b", 2, {res(0, {-1})}}}, {{1, 0}}},
      {"barrier groups, read inside the group", {{"a", 8}, {"b", 8, {barrier(0, range(0, 8), 4), res(0, {0})}}}, {}},
      // A read outside the group merges the edge: every group waits for all of a.
      {"barrier groups, read outside the group", {{"a", 8}, {"b", 8, {barrier(0, range(0, 8), 4), res(0, {4})}}}, {}},
      // Every group counts the whole ungrouped predecessor.
      {"barrier groups, ungrouped predecessor",
       {{"a", 8}, {"z", 8}, {"b", 8, {barrier(0, range(0, 8), 4), res(1, {0})}}},
       {}},
      {"progressive release, ungrouped predecessor",
       {{"a", 8}, {"z", 8}, {"b", 8, {res(0, {0}), res(1, {1})}, 4}},
       {{2, 0}, {2, 1}}},
  };
  for (auto& c : cases) {
    // In the two cases that read a through a barrier in groups of 4, index 0 lies in the first
    // group and index 4 in the second (4 / 4 = 1). For the index -1 case, instance 0 would need an
    // instance before the first.
    SCOPED_TRACE(c.name);
    const Graph g = make_graph(c.nodes);
    std::set<std::pair<uint16_t, size_t>> got;
    for (const auto& r : varek_core::find_wait_risks(g, varek_core::edge_tables(g.nodes)))
      got.insert({r.node, r.arg});
    EXPECT_EQ(got, c.risky);
  }
}

}  // namespace
