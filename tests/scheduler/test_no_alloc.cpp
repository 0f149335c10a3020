// Submitting and running jobs allocates nothing once the channels are warm.
// This program replaces the global allocation functions to count calls.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sched_test_util.hpp"
#include "scheduler/scheduler.hpp"

#include "support/counting_new.hpp"

namespace varek_core {
namespace {

TEST(CustomSchedulerSteadyState, TypedAndSmallBoxedJobsDoNotAllocate) {
  SchedulerConfig cfg;
  cfg.kind = 2;
  cfg.workers = 1;
  cfg.usable_cores = std::vector<uint64_t>{0, 1};
  auto s = create_scheduler(cfg);
  std::atomic<uint64_t> ran{0};
  s->set_node_executor([&](const NodeTaskDesc&) { ran.fetch_add(1, std::memory_order_relaxed); });
  uint64_t expected = 0;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      NodeTaskDesc d;
      d.task.index = static_cast<uint64_t>(i);
      s->spawn_node(0, static_cast<uint8_t>(i % 3), d);
      s->spawn_task_with_meta(static_cast<uint8_t>(i % 3), TaskMeta{1, 2, 3},
                              [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      expected += 2;
      if (i % 64 == 63) {  // keep the backlog bounded, as a running graph does
        ASSERT_TRUE(varek_test::wait_until([&] { return ran.load() == expected; }));
      }
    }
    ASSERT_TRUE(varek_test::wait_until([&] { return ran.load() == expected; }));
  };
  round(20000);  // warm-up: blocks and per-thread producer slots get created
  const uint64_t before = varek_test::heap_allocations();
  ASSERT_GT(before, 0u);  // the counting allocator is in use
  round(20000);
  EXPECT_EQ(varek_test::heap_allocations() - before, 0u);
}

}  // namespace
}  // namespace varek_core
