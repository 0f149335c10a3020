// Thread-pool scheduler and the scheduler factory.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <numeric>
#include <set>

#include "sched_test_util.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

using varek_test::wait_until;

// Lists one usable core more than there are workers, because a system thread is configured as
// well: workers = 1 gives cores {0, 1}.
SchedulerConfig config(uint8_t kind, uint64_t workers = 1) {
  SchedulerConfig c;
  c.kind = kind;
  c.workers = workers;
  c.system_threads = 1;
  std::vector<uint64_t> cores;
  for (uint64_t i = 0; i <= workers; ++i) cores.push_back(i);
  c.usable_cores = cores;
  return c;
}

// Also true before the first spawn, so a test spawns first, and adds a flag of its own when tasks
// spawn further tasks.
bool drained(const Scheduler& s) { return s.total_completed() == s.total_spawned(); }

TEST(CreateScheduler, KindSelectsTheImplementation) {
  struct Case {
    uint8_t kind;
    bool custom, fifo;
  };
  for (const Case& c : {Case{0, false, true}, Case{1, false, false}, Case{2, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto cfg = config(c.kind);
    // Every kind gets the same range over worker 0, so the group lookup below differs only by
    // implementation: group 1 in the custom scheduler, group 0 in the pool.
    cfg.affinity = WorkerAffinityConfig::from_worker_ranges(std::set<WorkerRange>{WorkerRange{0, 1}}, 1);
    auto s = create_scheduler(cfg);
    EXPECT_EQ(dynamic_cast<CustomScheduler*>(s.get()) != nullptr, c.custom);
    EXPECT_EQ(s->helps_in_place(), c.custom);
    if (!c.custom) {
      auto* pool = dynamic_cast<PoolScheduler*>(s.get());
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->fifo(), c.fifo);
    }
    // The pool ignores use_workers ranges.
    EXPECT_EQ(s->get_affinity_group(WorkerRangeSpec{WorkerRange{0, 1}}), c.custom ? 1u : 0u);
    EXPECT_EQ(s->worker_count(), 1u);
  }
}

// Submits `n` tasks from inside a pool task and returns the order they ran in.
std::vector<int> order_of_tasks_submitted_from_pool(Scheduler& s, int n) {
  std::vector<int> order;  // one pool thread: no concurrent writers
  std::atomic<bool> submitted{false};
  // The submitting task occupies the only pool thread until all n tasks are queued, so none can
  // start early and the recorded order shows the queue discipline, not timing. The loop index is
  // captured by value because the loop is over by the time a task runs.
  s.spawn_task_with_meta(1, std::nullopt, [&] {
    for (int i = 0; i < n; ++i) s.spawn_task_with_meta(1, std::nullopt, [&order, i] { order.push_back(i); });
    submitted.store(true);
  });
  // The flag rules out a drained reading taken before the inner tasks were spawned. Waiting for
  // the drain also makes the unlocked vector complete before it is returned.
  EXPECT_TRUE(wait_until([&] { return submitted.load() && drained(s); }));
  return order;
}

TEST(PoolScheduler, FifoRunsTasksFromAPoolThreadInSubmissionOrder) {
  auto s = create_scheduler(config(0));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order_of_tasks_submitted_from_pool(*s, 50), expected);
}

TEST(PoolScheduler, DefaultOrderRunsAPoolThreadsOwnTasksNewestFirst) {
  auto s = create_scheduler(config(1));
  std::vector<int> expected(50);
  // Filling through reverse iterators puts 0 in the last place and 49 in the first, so the task
  // submitted last is expected to run first.
  std::iota(expected.rbegin(), expected.rend(), 0);
  EXPECT_EQ(order_of_tasks_submitted_from_pool(*s, 50), expected);
}

TEST(PoolScheduler, PoolThreadsCarryTheirIdentity) {
  for (uint8_t kind : {0, 1}) {
    auto s = create_scheduler(config(kind));
    // Atomics, since a pool thread writes them and the test thread reads them.
    std::atomic<uint64_t> id{0}, index{0};
    s->spawn_task_with_meta(0, std::nullopt, [&] {
      id = timing_worker_id();
      index = THIS_THREAD.worker_index;
    });
    ASSERT_TRUE(wait_until([&] { return drained(*s); }));
    // The timing id is compared with the worker's core, the index with its position among the
    // workers; the two need not be equal. The test's own thread must still count as no worker
    // after the scheduler was created.
    EXPECT_EQ(id.load(), s->allocation().worker_core(0));
    EXPECT_EQ(index.load(), 0u);
    EXPECT_EQ(timing_worker_id(), kNotAWorker);
    EXPECT_FALSE(s->help_while_waiting());  // not a pool thread
  }
}

TEST(PoolScheduler, RecordsOnlyTasksWithMeta) {
  for (uint8_t kind : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto cfg = config(kind);
    cfg.record = true;
    auto s = create_scheduler(cfg);
    ASSERT_NE(s->recorder(), nullptr);
    s->spawn_task_with_meta(1, std::nullopt, [] {});        // job 0
    s->spawn_task_with_meta(1, TaskMeta{6, 3, 8}, [] {});   // job 1
    ASSERT_TRUE(wait_until([&] { return drained(*s); }));
    const std::string path = testing::TempDir() + "pool_records.csv";
    // Both kinds use the same path, so a file left by the previous round could hide a failed
    // write.
    std::remove(path.c_str());
    s->write_record(path);
    std::ifstream in(path);
    std::string header, row, extra;
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(header, "slot,job_id,start_ns,end_ns,worker,task_id,index");
    unsigned long long slot, job, t0, t1, worker, task, index;
    ASSERT_EQ(std::sscanf(row.c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &t0, &t1, &worker, &task,
                          &index),
              7)
        << row;
    // Job id 1 shows that the task without meta still used up id 0. TaskMeta{6, 3, 8} comes back
    // as slot 6, task 3 and index 8; the times vary from run to run and are only checked for
    // order.
    EXPECT_EQ(fmt::format("{},{},{},{},{}", slot, job, worker, task, index),
              fmt::format("6,1,{},3,8", s->allocation().worker_core(0)));
    EXPECT_LE(t0, t1);
    // A second row would mean that job 0 was recorded too.
    EXPECT_FALSE(std::getline(in, extra));
  }
}

TEST(Records, WorkersRecordWhenCoreIdsDoNotStartAtZero) {
  // Usable cores 40 and 41 (a process restricted with an affinity mask):
  // the worker's sink follows its position in the layout, not its core id.
  for (uint8_t kind : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto cfg = config(kind);
    cfg.usable_cores = std::vector<uint64_t>{40, 41};
    cfg.record = true;
    auto s = create_scheduler(cfg);
    s->spawn_task_with_meta(1, TaskMeta{1, 2, 3}, [] {});
    ASSERT_TRUE(wait_until([&] { return drained(*s); }));
    const std::string path = testing::TempDir() + "gap_records.csv";
    std::remove(path.c_str());
    s->write_record(path);
    std::ifstream in(path);
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(row.substr(0, 4), "1,0,");
    // With the times in between, the row ends in worker 41, task 2, index 3: the file holds the
    // core id, although it is far above the number of workers.
    EXPECT_NE(row.find(",41,2,3"), std::string::npos) << row;
  }
}

TEST(PoolScheduler, NoRecorderWhenRecordingIsOff) {
  auto cfg = config(1);
  // Supplying a recorder is not enough to enable recording: with the record flag left alone, the
  // scheduler exposes none and write_record only logs a message.
  cfg.recorder = AsyncRecorder::create(3, 100);
  auto s = create_scheduler(cfg);
  EXPECT_EQ(s->recorder(), nullptr);
  const std::string log = varek_test::capture_log([&] { s->write_record(testing::TempDir() + "never.csv"); });
  EXPECT_NE(log.find("recorder not enabled"), std::string::npos);
}

// A task that waits for a value produced by a task queued behind it must not
// hang a single-worker scheduler.
class HelpWhileWaiting : public testing::TestWithParam<uint8_t> {};

TEST_P(HelpWhileWaiting, WaitingTaskLetsTheProducerRun) {
  auto s = create_scheduler(config(GetParam()));
  std::atomic<bool> flag{false}, done{false};
  std::atomic<int> helped{0};
  s->spawn_task_with_meta(1, std::nullopt, [&] {
    // The producer is queued behind this task on the only worker.
    s->spawn_task_with_meta(1, std::nullopt, [&] { flag.store(true); });
    // This loop holds the only worker, so the flag can be set only if help_while_waiting runs the
    // producer inside this very call. That is why at least one successful help is expected at the
    // end.
    while (!flag.load()) {
      if (s->help_while_waiting())
        helped++;
      else
        std::this_thread::yield();
    }
    done.store(true);
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  // The done flag is set before the task has returned. Waiting for the drain as well keeps the
  // captured locals alive until both tasks have finished.
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
  EXPECT_GE(helped.load(), 1);
}

// std::to_string widens the uint8_t to int, so the suffixes are the digits 0, 1 and 2 and not
// control characters.
INSTANTIATE_TEST_SUITE_P(Kinds, HelpWhileWaiting, testing::Values(0, 1, 2),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(PoolScheduler, ShutdownDropsTasksNotYetStarted) {
  auto s = create_scheduler(config(0));
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  s->spawn_task_with_meta(1, std::nullopt, [&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
  });
  // The blocker must be running before anything else is queued; if it were still waiting, shutdown
  // could drop it along with the rest.
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  for (int i = 0; i < 10; ++i) s->spawn_task_with_meta(1, std::nullopt, [&] { ran++; });
  // Shutdown blocks until the running task ends, and that task ends only when this thread sets
  // release, so the call needs a thread of its own.
  std::thread closer([&] { s->shutdown(); });
  // Shutdown waits for the running task; queued ones are dropped.
  ASSERT_TRUE(wait_until([&] { return s->stopping(); }));
  // Released only once stopping is visible; earlier, the worker could go on to the queued tasks
  // and raise ran.
  release = true;
  closer.join();
  EXPECT_EQ(ran.load(), 0);
  // Dropped tasks count as completed: 11 were spawned and one ran, yet the totals agree, so a wait
  // for the drain cannot hang after a shutdown.
  EXPECT_EQ(s->total_completed(), s->total_spawned());
}

}  // namespace
}  // namespace varek_core
