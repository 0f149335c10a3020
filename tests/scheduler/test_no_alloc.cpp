// Submitting and running jobs allocates nothing once the channels are warm.
// This program replaces operator new and the C allocation functions to count
// calls; the channels' blocks come from the queue library's malloc.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sched_test_util.hpp"
#include "scheduler/scheduler.hpp"

#include "support/counting_new.hpp"

namespace varek_core {
namespace {

class CustomSchedulerAllocations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(varek_test::allocation_counting_gaps(), "");
    SchedulerConfig cfg;
    cfg.kind = 2;
    cfg.workers = 1;
    cfg.usable_cores = std::vector<uint64_t>{0, 1};
    s_ = create_scheduler(cfg);
    s_->set_node_executor([this](const NodeTaskDesc&) {
      while (hold_.load(std::memory_order_acquire)) std::this_thread::yield();
      ran_.fetch_add(1, std::memory_order_relaxed);
    });
  }

  // `n` typed and `n` small boxed jobs over the three priorities; with
  // `drain_every` the backlog is kept below that many rounds, as a running
  // graph does.
  void submit(int n, int drain_every) {
    for (int i = 0; i < n; ++i) {
      NodeTaskDesc d;
      d.task.index = static_cast<uint64_t>(i);
      s_->spawn_node(0, static_cast<uint8_t>(i % 3), d);
      s_->spawn_task_with_meta(static_cast<uint8_t>(i % 3), TaskMeta{1, 2, 3},
                               [this] { ran_.fetch_add(1, std::memory_order_relaxed); });
      expected_ += 2;
      if (drain_every != 0 && i % drain_every == drain_every - 1) {
        ASSERT_TRUE(drained());
      }
    }
  }
  bool drained() {
    return varek_test::wait_until([&] { return ran_.load(std::memory_order_relaxed) == expected_; });
  }

  std::shared_ptr<Scheduler> s_;
  std::atomic<bool> hold_{false};  // typed jobs wait while set
  std::atomic<uint64_t> ran_{0};
  uint64_t expected_ = 0;
};

TEST_F(CustomSchedulerAllocations, TypedAndSmallBoxedJobsDoNotAllocateOnceWarm) {
  submit(20000, 64);  // warm-up: blocks and per-thread producer slots get created
  ASSERT_TRUE(drained());
  const uint64_t before = varek_test::heap_allocations();
  submit(20000, 64);
  ASSERT_TRUE(drained());
  EXPECT_EQ(varek_test::heap_allocations() - before, 0u);
}

// The measurement sees the channels grow: a backlog far beyond the warm one
// needs new blocks, and those must show up in the count.
TEST_F(CustomSchedulerAllocations, BacklogGrowthIsCounted) {
  submit(2000, 64);
  ASSERT_TRUE(drained());
  hold_.store(true, std::memory_order_release);
  const uint64_t before = varek_test::heap_allocations();
  submit(20000, 0);
  const uint64_t grown = varek_test::heap_allocations() - before;
  hold_.store(false, std::memory_order_release);
  ASSERT_TRUE(drained());
  EXPECT_GT(grown, 0u) << "channel blocks allocated for the backlog were not counted";
}

}  // namespace
}  // namespace varek_core
