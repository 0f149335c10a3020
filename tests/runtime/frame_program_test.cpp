// The frame program builder keeps a program only when replaying it is the
// same frame: each instance once, every read after its write.
#include <gtest/gtest.h>

#include <tuple>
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
  std::vector<uint16_t> received;  // values in place before the program runs (a network frame's packets)
  std::vector<varek_core::HotGroupRead> group_reads;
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
                                            .group_reads = group_reads,
                                            .arena = &arena,
                                            .factors = factors,
                                            .start_nodes = starts,
                                            .pending_tasks_per_frame = pending},
                                           received);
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

// Plans of three nodes, each row built so that exactly one of the builder's
// guards refuses it: without that guard the replay would keep a program that
// runs an instance twice, skips one, or runs a node before a predecessor it
// waits for.
struct Plan3 : Plan {
  Plan3(uint64_t f0, uint64_t f1, uint64_t f2) {
    hot.resize(3);
    edges.assign(3, {});
    factors = {f0, f1, f2};
    pending = f0 + f1 + f2;
    for (HotNode& h : hot) {
      h.simple = 1;
      h.resolve_on_worker = 1;
      h.store_result = 1;
      h.plain_successors = HotNode::kPlainOne;
      h.arg_count = 0;
    }
  }
  static SuccEdge whole(uint16_t successor, uint32_t count, uint32_t modulus) {
    SuccEdge e;
    e.successor = successor;
    e.countdown_whole = true;
    e.whole_count = count;
    e.modulus = modulus;
    return e;
  }
  static SuccEdge fan_out(uint16_t successor, uint32_t modulus) {
    SuccEdge e;
    e.successor = successor;
    e.successor_is_fanout = 1;
    e.direct = true;
    e.modulus = modulus;
    return e;
  }
  static HotArg read(uint16_t pred, int32_t offset, uint32_t pred_factor) {
    return HotArg{.kind = HotArg::Res, .pred = pred, .offset = offset, .pred_factor = pred_factor};
  }
};

TEST(FrameProgramBuilder, EachGuardRefusesItsOwnFault) {
  struct Case {
    const char* name;
    Plan3 (*make)();
  };
  const Case cases[] = {
      // Node 0 releases instance 0 of node 1 twice and instance 1 never: the
      // frame's instance total still matches, only the double-run guard sees it.
      {"a factor-2 node with one instance released twice and the other never",
       [] {
         Plan3 p(1, 2, 1);
         p.edges[0] = {Plan::release(1), Plan::release(1)};
         p.edges[1] = {Plan3::whole(2, 2, 1)};
         return p;
       }},
      // Node 2 waits for both instances of node 0 but counts only one: it
      // would run between them. It reads nothing, so no read check sees it.
      {"a barrier-only successor with a whole countdown one too small",
       [] {
         Plan3 p(2, 1, 1);
         p.starts = {0, 1};
         p.edges[0] = {Plan3::whole(2, 1, 1)};
         p.edges[1] = {Plan3::whole(2, 1, 1)};
         return p;
       }},
      // Fan-out node 2 is fed one-to-one by node 0 and also by node 1: all
      // of it would run once node 0's instances arrived, before node 1.
      {"a fan-out node with a second incoming edge",
       [] {
         Plan3 p(2, 2, 2);
         p.starts = {0, 1};
         p.edges[0] = {Plan3::fan_out(2, 2)};
         p.edges[1] = {Plan3::fan_out(2, 2)};
         p.hot[2].arg_count = 1;
         p.hot[2].args[0] = Plan3::read(0, 0, 2);
         return p;
       }},
      // A whole countdown reached by a bulk range that overshoots it.
      {"a bulk range arriving at a whole countdown past zero",
       [] {
         Plan3 p(1, 3, 1);
         p.edges[0] = {Plan3::whole(1, 1, 3)};  // node 1 released whole, run as one bulk range
         p.edges[1] = {Plan3::whole(2, 2, 1)};  // node 2 counts two of node 1's three
         return p;
       }},
      // Node 1 reads node 0's instance 1 through its group, released after
      // instance 0 alone: the read comes before the write.
      {"a grouped read before its write",
       [] {
         Plan3 p(2, 1, 1);
         SuccEdge first_only = Plan::release(1);
         first_only.low = 0;
         first_only.high = 1;
         p.edges[0] = {first_only};
         p.edges[1] = {Plan::release(2)};
         p.hot[1].arg_count = 1;
         p.hot[1].args[0] = HotArg{.kind = HotArg::ResGrouped, .pred = 0, .offset = 0, .pred_factor = 2};
         p.group_reads = {varek_core::HotGroupRead{.offset = 1, .node_group = 1, .pred_group = 2}};
         return p;
       }},
  };
  for (const Case& c : cases) {
    Plan3 p = c.make();
    EXPECT_FALSE(p.build()) << c.name;
  }
}

// The shapes the replay must follow: whole countdowns, a sole fan-out run as
// one bulk range, and a one-to-one rotation that wraps past the end.
TEST(FrameProgramBuilder, RecordsWholeCountdownsFanOutsAndRotations) {
  using Steps = std::vector<std::tuple<uint16_t, uint32_t, uint32_t>>;  // node, first, count
  struct Case {
    const char* name;
    Plan3 (*make)();
    Steps steps;
  };
  const Case cases[] = {
      {"whole countdown after both instances",
       [] {
         Plan3 p(2, 1, 1);
         p.edges[0] = {Plan3::whole(1, 2, 1)};
         p.edges[1] = {Plan::release(2)};
         return p;
       },
       {{0, 0, 2}, {1, 0, 1}, {2, 0, 1}}},
      {"sole fan-out as one bulk range",
       [] {
         Plan3 p(3, 3, 1);
         p.edges[0] = {Plan3::fan_out(1, 3)};
         p.edges[1] = {Plan3::whole(2, 3, 1)};
         p.hot[1].arg_count = 1;
         p.hot[1].args[0] = Plan3::read(0, 0, 3);
         return p;
       },
       {{0, 0, 3}, {1, 0, 3}, {2, 0, 1}}},
      {"rotation wrapping past the end",
       [] {
         // Node 1 (4 instances) is released whole as one range; node 2's
         // instance j waits for node 1's instance j + 1 (mod 4): the range
         // releases instance 3 (fed by node 1's instance 0) and then 0..2.
         Plan3 p(1, 4, 4);
         p.edges[0] = {Plan3::whole(1, 1, 4)};
         SuccEdge rot = Plan::release(2);
         rot.direct = true;
         rot.direct_offset = 1;
         rot.modulus = 4;
         p.edges[1] = {rot};
         p.hot[2].arg_count = 1;
         p.hot[2].args[0] = Plan3::read(1, 1, 4);
         return p;
       },
       {{0, 0, 1}, {1, 0, 4}, {2, 3, 1}, {2, 0, 3}}},
  };
  for (const Case& c : cases) {
    Plan3 p = c.make();
    const auto prog = p.build();
    ASSERT_TRUE(prog) << c.name;
    Steps got;
    for (const auto& st : prog->steps) got.emplace_back(st.node, st.first, st.count);
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

// A network frame: node 0 holds the packets, stored by admission, never run
// as a task (it is not simple). The program starts with what the packets
// release and counts off only the instances it runs; the packets are
// counted off as they arrive.
TEST(FrameProgramBuilder, ANetworkFrameStartsWithWhatItsPacketsRelease) {
  const auto network_frame = [] {
    Plan3 p(3, 3, 1);
    p.starts = {};
    p.received = {0};
    p.hot[0].simple = 0;
    p.edges[0] = {Plan3::fan_out(1, 3)};
    p.edges[1] = {Plan3::whole(2, 3, 1)};
    p.hot[1].arg_count = 1;
    p.hot[1].args[0] = Plan3::read(0, 0, 3);
    return p;
  };
  Plan3 p = network_frame();
  const auto prog = p.build();
  ASSERT_TRUE(prog);
  using Steps = std::vector<std::tuple<uint16_t, uint32_t, uint32_t>>;
  Steps got;
  for (const auto& st : prog->steps) got.emplace_back(st.node, st.first, st.count);
  EXPECT_EQ(got, (Steps{{1, 0, 3}, {2, 0, 1}}));
  EXPECT_EQ(prog->instances, 4u);

  struct Case {
    const char* name;
    void (*change)(Plan3&);
  };
  const Case cases[] = {
      {"the packet node not received: it would have to run, and cannot", [](Plan3& p) { p.received.clear(); }},
      {"a packet node that another node releases", [](Plan3& p) { p.edges[2] = {Plan::release(0)}; }},
      {"packets whose values are not kept", [](Plan3& p) { p.hot[0].store_result = 0; }},
  };
  for (const Case& c : cases) {
    Plan3 q = network_frame();
    c.change(q);
    EXPECT_FALSE(q.build()) << c.name;
  }
}

}  // namespace
