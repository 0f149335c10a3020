// Core allocation and worker affinity groups.

#include <gtest/gtest.h>

#include <set>

#include "scheduler/core_alloc.hpp"
#include "scheduler/worker_affinity.hpp"
#include "sched_test_util.hpp"

namespace varek_core {
namespace {

// The tests cover two steps that set up a scheduler's threads. The allocator sorts the usable
// cores and lays out system, receiver and worker threads as consecutive positions in that list,
// scaling the counts down when they do not fit. The affinity configuration turns worker ranges
// into numbered groups and lists the groups of each worker. Input that neither can satisfy ends
// the process with code 101, so those cases run as death tests.
std::vector<uint64_t> cores(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The start fields are positions in the sorted core list, while main_core is a core id. The table
// fills the fields by position, so their order here must match the rows.
struct AllocCase {
  const char* name;
  std::vector<uint64_t> usable;
  uint64_t offset, sys, rx, workers;
  // Empty when no core is left over for the main thread.
  std::optional<uint64_t> main_core;
  uint64_t sys_start, sys_n, rx_start, rx_n, w_start, w_n;
  const char* warning;  // expected log text, or nullptr for none
};

class AllocateCores : public testing::TestWithParam<AllocCase> {};

TEST_P(AllocateCores, Layout) {
  const AllocCase& c = GetParam();
  CoreAllocation a;
  const std::string log = varek_test::capture_log(
      [&] { a = allocate_cores_from(c.usable, c.offset, c.sys, c.rx, c.workers); });
  EXPECT_EQ(a.main_core, c.main_core);
  EXPECT_EQ(a.system_core_start, c.sys_start);
  EXPECT_EQ(a.system_threads, c.sys_n);
  EXPECT_EQ(a.receiver_core_start, c.rx_start);
  EXPECT_EQ(a.receiver_threads, c.rx_n);
  EXPECT_EQ(a.worker_core_start, c.w_start);
  EXPECT_EQ(a.worker_threads, c.w_n);
  EXPECT_TRUE(std::is_sorted(a.available_cores.begin(), a.available_cores.end()));
  // The worker range never leaves the usable list.
  EXPECT_LE(a.worker_core_start + a.worker_threads, a.available_cores.size());
  if (c.warning) {
    // The text is searched as a substring, so a row may give just the beginning of the message.
    EXPECT_NE(log.find(std::string("WARN varek_core::core_alloc: ") + c.warning), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

// With 16 cores and offset 1, the main thread gets core 1, system 2, the receiver 3 and the
// workers 4 to 11. OffsetDropped needs 2 + 1 + 1 + 6 = 10 of 8 cores, but fits exactly without its
// offset. OverSubscribedReceiversHalved asks for 11 threads on 5 cores: one stays for system, and
// the other four are split into two receivers and two workers.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocateCores,
    testing::Values(
        AllocCase{"RoomForMainCore", cores(16), 1, 1, 1, 8, 1, 2, 1, 3, 1, 4, 8, nullptr},
        AllocCase{"ExactFit", cores(4), 1, 1, 0, 2, std::nullopt, 1, 1, 2, 0, 2, 2, nullptr},
        AllocCase{"OffsetDropped", cores(8), 2, 1, 1, 6, std::nullopt, 0, 1, 1, 1, 2, 6,
                  "cannot honor core_offset, using offset 0 instead core_offset=2"},
        AllocCase{"OverSubscribedTwoCores", cores(2), 0, 1, 1, 4, std::nullopt, 0, 1, 1, 0, 1, 1,
                  "over-subscription: scaling down thread counts requested=6 available=2 actual_system=1 "
                  "actual_receivers=0 actual_workers=1"},
        AllocCase{"OverSubscribedReceiversHalved", cores(5), 0, 2, 3, 6, std::nullopt, 0, 1, 1, 2, 3, 2,
                  "over-subscription"},
        // Leftover cores all become workers, more than the 2 requested.
        AllocCase{"OverSubscribedWorkersGrow", cores(4), 0, 3, 0, 2, std::nullopt, 0, 1, 1, 0, 1, 3,
                  "over-subscription"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AllocateCoresIds, PositionsIndexSortedIdsWithGaps) {
  // Three threads on four cores leave one spare, so the main thread takes the lowest id, 1. System
  // then sits at position 1, which is core 3.
  CoreAllocation a = allocate_cores_from({7, 3, 5, 1}, 0, 1, 0, 2);
  EXPECT_EQ(a.available_cores, (std::vector<uint64_t>{1, 3, 5, 7}));
  EXPECT_EQ(a.main_core, 1u);
  EXPECT_EQ(a.system_core(0), 3u);
  EXPECT_EQ(a.worker_core(0), 5u);
  EXPECT_EQ(a.worker_core(1), 7u);
}

TEST(AllocateCoresDeathTest, FewerThanTwoCoresIsFatal) {
  // The statement runs in a child process, so its exit does not end the test. The message is a
  // regular expression, hence the escaped brackets and plus signs.
  EXPECT_EXIT(allocate_cores_from({3}, 0, 1, 0, 1), testing::ExitedWithCode(101),
              "Insufficient cores: need minimum 2 cores \\(1 system \\+ 1 worker\\), found 1");
  EXPECT_EXIT(allocate_cores_from({}, 0, 1, 0, 1), testing::ExitedWithCode(101), "found 0");
}

TEST(AllocateCores, ThisProcessHasAtLeastTwoUsableCores) {
  // The test machine has 2 cores; the default layout must fit on it.
  CoreAllocation a = allocate_cores(0, 1, 0, 1);
  EXPECT_GE(a.available_cores.size(), 2u);
  EXPECT_GE(a.worker_threads, 1u);
}

// ---- worker affinity ----

WorkerRangeSpec range(uint64_t first, uint64_t last) { return WorkerRangeSpec{WorkerRange{first, last + 1}}; }
WorkerRangeSpec count(uint64_t n) { return WorkerRangeSpec{WorkerRangeSpec::Count{n}}; }

TEST(WorkerAffinity, CountSpecsAddNoGroupAndEveryWorkerHasAnEntry) {
  // range() takes an inclusive last worker, so range(0, 3) becomes WorkerRange{0, 4}. The set
  // folds the repeated range.
  std::set<WorkerRangeSpec> specs{range(0, 3), range(0, 3), count(4)};
  auto cfg = WorkerAffinityConfig::from_worker_specs(specs, 8);
  ASSERT_EQ(cfg.groups.size(), 1u);
  EXPECT_EQ(cfg.groups[0], (std::pair<uint64_t, WorkerRange>{1, WorkerRange{0, 4}}));
  ASSERT_EQ(cfg.worker_to_groups.size(), 8u);
  for (uint64_t w = 0; w < 8; ++w)
    EXPECT_EQ(cfg.worker_to_groups.at(w), w < 4 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}) << w;
}

TEST(WorkerAffinity, IdsFollowRangeOrderAndOverlapsListEveryGroup) {
  std::vector<WorkerRangeSpec> specs{range(4, 7), range(2, 5), range(0, 3)};  // file order is irrelevant
  auto cfg = WorkerAffinityConfig::from_worker_specs(specs, 8);
  EXPECT_EQ(cfg.range_to_group.at(WorkerRange{0, 4}), 1u);
  EXPECT_EQ(cfg.range_to_group.at(WorkerRange{2, 6}), 2u);
  EXPECT_EQ(cfg.range_to_group.at(WorkerRange{4, 8}), 3u);
  EXPECT_EQ(cfg.worker_to_groups.at(1), (std::vector<uint64_t>{1}));
  EXPECT_EQ(cfg.worker_to_groups.at(3), (std::vector<uint64_t>{1, 2}));
  // The end of a range is exclusive, so worker 4 is outside {0, 4} but inside {2, 6} and {4, 8}.
  EXPECT_EQ(cfg.worker_to_groups.at(4), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(cfg.worker_to_groups.at(7), (std::vector<uint64_t>{3}));
}

TEST(WorkerAffinityDeathTest, RangeBeyondWorkerCountIsFatal) {
  // The inclusive 8 gives an end of 9, which takes in a ninth worker.
  std::set<WorkerRangeSpec> specs{range(0, 8)};
  EXPECT_EXIT(WorkerAffinityConfig::from_worker_specs(specs, 8), testing::ExitedWithCode(101),
              "Worker range WorkerRange \\{ start: 0, end: 9 \\} exceeds total workers 8");
  std::set<WorkerRange> ranges{WorkerRange{2, 5}};
  EXPECT_EXIT(WorkerAffinityConfig::from_worker_ranges(ranges, 4), testing::ExitedWithCode(101),
              "exceeds total workers 4");
}

}  // namespace
}  // namespace varek_core
