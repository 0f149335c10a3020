// The frame program builder keeps a program only when replaying it is the
// same frame: each instance once, every read after its write.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/compile/frame_program.hpp"

namespace {

using varek_core::FrameProgram;
using varek_core::HotArg;
using varek_core::HotNode;
using varek_core::SuccEdge;

// Node 0 ("a") and node 1 ("b", reading a[0]); every node of factor 1.
struct Plan {
  std::vector<HotNode> hot = std::vector<HotNode>(2);
  std::vector<std::vector<SuccEdge>> edges = std::vector<std::vector<SuccEdge>>(2);
  std::vector<uint64_t> factors = {1, 1};
  std::vector<uint16_t> starts = {0};
  uint64_t pending = 2;

  Plan() {
    for (HotNode& h : hot) {
      h.simple = 1;
      h.resolve_on_worker = 1;
      h.store_result = 1;
      h.plain_successors = HotNode::kPlainOne;
    }
    hot[1].arg_count = 1;
    hot[1].args[0] = HotArg{.kind = HotArg::Res, .pred = 0, .offset = 0, .pred_factor = 1};
    edges[0].push_back(release(1));
  }
  static SuccEdge release(uint16_t successor) {
    SuccEdge e;
    e.successor = successor;
    e.sole_arrival = true;
    return e;
  }
  std::optional<FrameProgram> build() {
    arena.edges.clear();
    arena.ranges.clear();
    for (const auto& list : edges) {
      arena.ranges.emplace_back(static_cast<uint32_t>(arena.edges.size()), static_cast<uint32_t>(list.size()));
      arena.edges.insert(arena.edges.end(), list.begin(), list.end());
    }
    for (size_t id = 0; id < hot.size(); ++id) {
      hot[id].succ_begin = arena.ranges[id].first;
      hot[id].succ_count = arena.ranges[id].second;
    }
    return varek_core::build_frame_program({.hot = hot,
                                            .group_reads = {},
                                            .arena = &arena,
                                            .factors = factors,
                                            .start_nodes = starts,
                                            .pending_tasks_per_frame = pending});
  }
  varek_core::SuccessorArena arena;
};

TEST(FrameProgramBuilder, RecordsTheWorkersOrder) {
  Plan p;
  const auto prog = p.build();
  ASSERT_TRUE(prog);
  ASSERT_EQ(prog->steps.size(), 2u);
  EXPECT_EQ(prog->steps[0].node, 0);
  EXPECT_EQ(prog->steps[1].node, 1);
  EXPECT_EQ(prog->instances, 2u);
}

TEST(FrameProgramBuilder, RefusesWhatWouldNotBeTheSameFrame) {
  struct Case {
    const char* name;
    void (*change)(Plan&);
  };
  const Case cases[] = {
      {"read before its write", [](Plan& p) { p.starts = {1, 0}, p.edges[0].clear(); }},
      {"an instance released twice", [](Plan& p) { p.edges[0].push_back(Plan::release(1)); }},
      {"an instance never released", [](Plan& p) { p.edges[0].clear(); }},
      {"a node that is not simple", [](Plan& p) { p.hot[1].simple = 0; }},
      {"an edge into a conditional node", [](Plan& p) { p.edges[0][0].successor_is_conditional = 1; }},
      {"a fan-out edge that is not one-to-one", [](Plan& p) { p.edges[0][0].successor_is_fanout = 1; }},
      {"a predecessor whose result is not kept", [](Plan& p) { p.hot[0].store_result = 0; }},
      {"a frame of another size", [](Plan& p) { p.pending = 3; }},
  };
  for (const Case& c : cases) {
    Plan p;
    c.change(p);
    EXPECT_FALSE(p.build()) << c.name;
  }
}

}  // namespace
