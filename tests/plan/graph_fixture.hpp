/*
 * Builds graphs in memory from short brace lists. The argument helpers produce Arg values, a
 * NodeSpec collects them with a node's settings, and make_graph turns the specs into nodes. A
 * node's id is its position in the list, so the predecessor number given to an argument helper is
 * the position of another spec. Nothing here checks that number.
 */
#pragma once
// Small graph builders for the plan tests: nodes are added in id order and
// arguments are written the way the loader produces them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace plan_test {

using varek_core::Arg;
using varek_core::ArgCondition;
using varek_core::ConditionOp;
using varek_core::Graph;
using varek_core::Node;
using varek_core::NodeCondition;
using varek_types::CmTypes;

inline Arg res(uint16_t pred, std::vector<int64_t> indexes, std::optional<uint64_t> group_by = {}) {
  return Arg{CmTypes::Res(pred), pred, std::move(indexes), group_by, std::nullopt};
}
inline Arg dep(uint16_t pred, std::vector<int64_t> indexes = {0}) {
  return Arg{CmTypes::Dep(pred), pred, std::move(indexes), std::nullopt, std::nullopt};
}
// The predecessor is written twice, as text inside the value ("3" for node 3) and as a number in
// the field beside it; the two must agree.
inline Arg barrier(uint16_t pred, std::vector<int64_t> indexes, std::optional<uint64_t> group_by = {}) {
  return Arg{CmTypes::Barrier(std::to_string(pred)), pred, std::move(indexes), group_by, std::nullopt};
}
inline Arg constant(CmTypes v) { return Arg{std::move(v), std::nullopt, {}, std::nullopt, std::nullopt}; }
inline Arg ref(uint64_t object) { return constant(CmTypes::Ref(object)); }
inline Arg conditional(Arg a) {
  a.condition = ArgCondition{ConditionOp::Eq, CmTypes::I32(1)};
  return a;
}

inline std::vector<int64_t> range(int64_t lo, int64_t hi) {  // [lo, hi)
  std::vector<int64_t> v;
  for (int64_t i = lo; i < hi; ++i) v.push_back(i);
  return v;
}

// The constructor is implicit so that {"p", 8} works as an element of a spec list. The with_
// methods change the object in place and return a reference, so a chain on a temporary must be
// copied within the same expression.
struct NodeSpec {
  NodeSpec(std::string name, uint64_t factor = 1, std::vector<Arg> args = {},
           std::optional<uint64_t> group_size = std::nullopt)
      : name(std::move(name)), factor(factor), args(std::move(args)), group_size(group_size) {}
  NodeSpec& with_function(std::string f) { function = std::move(f); return *this; }
  NodeSpec& with_condition(NodeCondition c) { condition = std::move(c); return *this; }
  NodeSpec& with_workers(varek_core::WorkerRangeSpec w) { use_workers = std::move(w); return *this; }

  std::string name;
  uint64_t factor = 1;
  std::vector<Arg> args;
  std::optional<uint64_t> group_size;
  std::string function = "noop";
  std::optional<NodeCondition> condition;
  std::optional<varek_core::WorkerRangeSpec> use_workers;
};

inline Node make_node(uint16_t id, NodeSpec s) {
  Node n;
  n.id = id;
  n.name = std::move(s.name);
  n.function = std::move(s.function);
  n.factor = s.factor;
  n.group_size = s.group_size;
  n.args = std::move(s.args);
  n.condition = std::move(s.condition);
  n.use_workers = std::move(s.use_workers);
  return n;
}

inline Graph make_graph(std::vector<NodeSpec> specs) {
  Graph g;
  // The id is taken before add_node runs, so it equals the number of nodes already present: 0 for
  // the first spec.
  for (auto& s : specs) g.add_node(make_node(static_cast<uint16_t>(g.nodes.size()), std::move(s)));
  return g;
}

}  // namespace plan_test
