// Runtime assembly: the setting checks and their messages, the effective
// slot count and the per-frame task totals.
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace {

using engine_test::RunOptions;

const char* kTwoNodes = R"({"nodes":[
  {"name":"a","factor":3,"function":"noop","args":[]},
  {"name":"b","factor":5,"function":"noop","args":[{"type":"$res","predecessor":{"name":"a","indexes":"0"}}]},
  {"name":"c","factor":2,"function":"noop","args":[{"type":"$res","predecessor":{"name":"b","indexes":"0"}}],
   "condition":{"function":"noop","args":[],"operation":"Eq","value":"true","value_type":"bool"}}]})";

TEST(EngineBuild, SettingChecksAndEffectiveSlots) {
  struct Case {
    uint64_t slots, frames, capacity;
    const char* error;  // display text, or nullptr when the build succeeds
    uint64_t effective_slots;
  };
  const Case cases[] = {
      {8, 3, 65536, nullptr, 3},
      {4, 0, 65536, "invalid config: slots must be >= 1 (got 0)", 0},
      {0, 5, 65536, "invalid config: slots must be >= 1 (got 0)", 0},
      {65, 100, 65536,
       "invalid config: Βάρεκ supports at most 64 concurrent slots (got 65); this limit is enforced by the u64 "
       "completion bitmaps",
       0},
      {64, 64, 65536, nullptr, 64},
      {65, 100, 0,
       "invalid config: Βάρεκ supports at most 64 concurrent slots (got 65); this limit is enforced by the u64 "
       "completion bitmaps",
       0},
      {2, 2, 0, "invalid config: batch_queue_capacity must be > 0 (got 0)", 0},
  };
  for (const Case& c : cases) {
    RunOptions opt;
    opt.slots = c.slots;
    opt.frames = c.frames;
    opt.batch_queue_capacity = c.capacity;
    const auto stats = engine_test::run_graph(engine_test::load(kTwoNodes, 1), opt);
    if (c.error) {
      EXPECT_FALSE(stats.built);
      EXPECT_EQ(stats.build_error, c.error);
    } else {
      ASSERT_TRUE(stats.built) << stats.build_error;
      EXPECT_EQ(stats.slots, c.effective_slots);
      EXPECT_EQ(stats.frames_completed, c.frames);
    }
  }
}

// A frame with no tasks has nothing that could complete it: refused, where
// the run would otherwise wait forever.
TEST(EngineBuild, AGraphWithoutNodesIsRefused) {
  RunOptions opt;
  opt.frames = 3;
  opt.watchdog = std::chrono::seconds(30);
  const auto stats = engine_test::run_graph(engine_test::load(R"({"nodes":[]})", 1), opt);
  EXPECT_FALSE(stats.built);
  EXPECT_EQ(stats.build_error, "invalid config: the graph has no nodes: there is nothing to run");
}

TEST(EngineBuild, PerFrameTotalsCountStartNodesAndConditionalNodesApart) {
  RunOptions opt;
  const auto stats = engine_test::run_graph(engine_test::load(kTwoNodes, 1), opt);
  ASSERT_TRUE(stats.built);
  EXPECT_EQ(stats.total_tasks_per_frame, 5u);       // b; a is a start node, c is conditional
  EXPECT_EQ(stats.total_cond_tasks_per_frame, 2u);  // c
}

}  // namespace
