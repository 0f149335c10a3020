// Custom priority scheduler: poll order, worker groups, executor, hooks,
// shutdown and records.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/scheduler_records.hpp"
#include "sched_test_util.hpp"

namespace varek_core {
namespace {

using varek_test::capture_log;
using varek_test::wait_until;

// These tests run a real scheduler with live threads on a made-up core list. Work enters either as
// a typed node task, which the installed executor runs, or as a boxed closure, and goes to a
// worker group or to the global channels, group 0. A test typically queues its jobs, waits until
// as many have completed as were spawned, shuts the scheduler down and then looks at what the
// workers left behind. Where polling order matters, a gate job first holds the only worker, so
// that the queue is full before anything is picked.
std::vector<uint64_t> cores(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The defaults let a test name just the fields it cares about. An empty list of ranges selects a
// single global group instead of affinity groups.
struct Setup {
  uint64_t workers = 1;
  std::vector<WorkerRange> ranges = {};
  std::vector<std::shared_ptr<JobObserver>> observers = {};
};

// One system thread and `workers` workers on exactly that many cores.
std::unique_ptr<CustomScheduler> make_custom(const Setup& s) {
  CustomSchedulerBuilder b(std::chrono::steady_clock::now(), 0, 1, 0);
  b.with_observers(s.observers);
  if (s.ranges.empty()) {
    b.with_global_group(s.workers);
  } else {
    b.with_affinity_groups(WorkerAffinityConfig::from_worker_ranges(s.ranges, s.workers), s.workers);
  }
  // One core more than there are workers leaves room for the system thread. With fewer cores the
  // allocator would scale the thread counts down, and the worker indices the tests expect would
  // not exist.
  b.with_usable_cores(cores(s.workers + 1));
  return b.build();
}

// Meaningful only after the last spawn, since the two counts can also be equal between two spawns.
bool drained(const CustomScheduler& s) { return s.total_completed() == s.total_spawned(); }

// Holds the (single) worker inside a job until released, so that jobs queued
// meanwhile are all visible when it next polls.
class Gate {
 public:
  // The job keeps a pointer to this gate, so the gate must outlive it.
  BoxedWork job() {
    return [this] {
      started_.store(true);
      while (!open_.load()) std::this_thread::yield();
    };
  }
  // Further jobs should be queued only after this returns. Until the worker is inside the gate
  // job, it could pick one of them as soon as it arrives.
  void wait_started() { ASSERT_TRUE(wait_until([&] { return started_.load(); })); }
  void open() { open_.store(true); }

 private:
  std::atomic<bool> started_{false}, open_{false};
};

// ---- poll order ----

enum class Path { Boxed, Typed };

// Runs the same expectation for boxed closures and typed tasks, so both ways in must obey one poll
// order.
class PollOrder : public testing::TestWithParam<Path> {};

TEST_P(PollOrder, GroupAndGlobalChannelsByPriority) {
  // One worker, covered by range 0-0: it serves group 1 and the global channels.
  auto s = make_custom({.workers = 1, .ranges = {WorkerRange{0, 1}}});
  std::vector<std::string> order;  // written only by the worker
  // Node numbers index this list. It grows only while the worker is held in the gate, and opening
  // the gate makes these writes visible to the executor that reads them.
  std::vector<std::string> labels;
  s->set_node_executor([&](const NodeTaskDesc& d) { order.push_back(labels[d.task.node]); });

  auto enqueue = [&](const std::string& label, bool group, uint8_t prio) {
    if (GetParam() == Path::Typed) {
      labels.push_back(label);
      NodeTaskDesc d;
      // The label was just added, so its index is the size less one; the executor uses it to find
      // the name again.
      d.task.node = static_cast<uint16_t>(labels.size() - 1);
      s->spawn_node(group ? 1 : 0, prio, d);
    } else {
      // The label is copied into the job because the parameter is gone by the time the job runs.
      auto job = [&order, label] { order.push_back(label); };
      if (group)
        s->spawn_boxed_on_group(1, prio, std::nullopt, job);
      else
        s->spawn_task_with_meta(prio, std::nullopt, job);
    }
  };

  Gate gate;
  s->spawn_task_with_meta(0, std::nullopt, gate.job());
  gate.wait_started();
  // Queued in the reverse of the expected order; two jobs share group level 1.
  enqueue("global/2", false, 2);
  // Spawning in reverse means that plain arrival order cannot produce the expected result.
  enqueue("group/2", true, 2);
  enqueue("global/1", false, 1);
  enqueue("group/1a", true, 1);
  enqueue("group/1b", true, 1);
  enqueue("global/0", false, 0);
  enqueue("group/0", true, 0);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
  s->shutdown();
  // Group levels 0 and 1 come before the global levels 0 and 1, and level 2 comes last, group
  // before global. Within one level jobs keep their arrival order, so 1a precedes 1b.
  EXPECT_EQ(order, (std::vector<std::string>{"group/0", "group/1a", "group/1b", "global/0", "global/1", "group/2",
                                             "global/2"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, PollOrder, testing::Values(Path::Boxed, Path::Typed),
                         [](const auto& info) { return info.param == Path::Boxed ? "Boxed" : "Typed"; });

// ---- worker groups ----

TEST(CustomGroups, JobsRunOnTheirGroupsWorkers) {
  // Range ends are exclusive: worker 0 forms group 1 and worker 1 forms group 2. Worker 2 is in
  // neither range and is left for group 0.
  auto s = make_custom({.workers = 3, .ranges = {WorkerRange{0, 1}, WorkerRange{1, 2}}});
  ASSERT_EQ(s->group_workers(0), (std::vector<uint64_t>{2}));
  ASSERT_EQ(s->group_workers(1), (std::vector<uint64_t>{0}));
  ASSERT_EQ(s->group_workers(2), (std::vector<uint64_t>{1}));
  // Workers of both groups write to the map, so each access during the run takes the lock. The
  // checks at the end need none because shutdown has joined the workers.
  std::mutex mu;
  std::map<uint64_t, std::set<uint64_t>> ran_on;  // group -> worker indices
  s->set_node_executor([&](const NodeTaskDesc& d) {
    std::lock_guard lk(mu);
    ran_on[d.task.slot].insert(THIS_THREAD.worker_index);
  });
  for (int i = 0; i < 200; ++i) {
    for (uint64_t g : {1, 2}) {
      NodeTaskDesc d;
      // The slot carries the group number, so the executor can tell where the task was sent.
      d.task.slot = g;
      s->spawn_node(g, static_cast<uint8_t>(i % 3), d);
      s->spawn_boxed_on_group(g, 1, std::nullopt, [&, g] {
        std::lock_guard lk(mu);
        ran_on[g].insert(THIS_THREAD.worker_index);
      });
    }
  }
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
  s->shutdown();
  EXPECT_EQ(ran_on[1], (std::set<uint64_t>{0}));
  EXPECT_EQ(ran_on[2], (std::set<uint64_t>{1}));
}

TEST(CustomGroups, OverlappingRangesServeTheFirstGroupAndWarn) {
  std::unique_ptr<CustomScheduler> s;
  const std::string log =
      capture_log([&] { s = make_custom({.workers = 8, .ranges = {WorkerRange{0, 4}, WorkerRange{2, 6}}}); });
  // Workers 2 and 3 lie in both ranges and go to group 1. Group 2 keeps 4 and 5 out of its four,
  // which explains the warning, and 6 and 7 remain global.
  EXPECT_EQ(s->group_workers(0), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(s->group_workers(1), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(s->group_workers(2), (std::vector<uint64_t>{4, 5}));
  EXPECT_NE(log.find("worker count mismatch group_idx=2 expected=4 actual=2"), std::string::npos) << log;
  EXPECT_NE(log.find("configuring global worker group global_worker_count=2"), std::string::npos) << log;
  s->shutdown();
}

TEST(CustomGroups, AllWorkersInRangesStillServeGlobalWork) {
  std::unique_ptr<CustomScheduler> s;
  const std::string log = capture_log([&] { s = make_custom({.workers = 2, .ranges = {WorkerRange{0, 2}}}); });
  EXPECT_NE(log.find("all workers assigned to ranges; global tasks handled by range workers"), std::string::npos);
  EXPECT_TRUE(s->group_workers(0).empty());
  std::atomic<int> ran{0};
  s->set_node_executor([&](const NodeTaskDesc&) { ran.fetch_add(1); });
  s->spawn_node(0, 1, NodeTaskDesc{});                                     // global channels
  s->spawn_boxed_on_group(0, 1, std::nullopt, [&] { ran.fetch_add(1); });  // group 0 has nobody
  s->spawn_boxed_on_group(42, 2, std::nullopt, [&] { ran.fetch_add(1); });  // unknown group
  // All three jobs must run although group 0 has no worker of its own: the range workers also
  // serve the global channels, and a boxed job for an empty or unknown group is not lost.
  ASSERT_TRUE(wait_until([&] { return ran.load() == 3; }));
  s->shutdown();
}

TEST(CustomGroups, GroupWithoutWorkersDoesNotStrandItsJobs) {
  // Range 1-1 lies inside 0-1, so its only worker serves group 1 first and
  // group 2 ends up with no worker at all.
  std::unique_ptr<CustomScheduler> s;
  const std::string log = capture_log([&] { s = make_custom({.workers = 2, .ranges = {WorkerRange{0, 2}, WorkerRange{1, 2}}}); });
  EXPECT_TRUE(s->group_workers(2).empty());
  EXPECT_NE(log.find("worker count mismatch group_idx=2 expected=1 actual=0"), std::string::npos);
  std::atomic<int> ran{0};
  s->set_node_executor([&](const NodeTaskDesc&) { ran.fetch_add(1); });
  // Nobody serves group 2, so both kinds of spawn must be passed on to workers of another group
  // for the count to reach 2.
  s->spawn_node(2, 0, NodeTaskDesc{});
  s->spawn_boxed_on_group(2, 0, std::nullopt, [&] { ran.fetch_add(1); });
  ASSERT_TRUE(wait_until([&] { return ran.load() == 2; }));
  s->shutdown();
}

TEST(CustomGroups, AffinityGroupLookup) {
  auto s = make_custom({.workers = 4, .ranges = {WorkerRange{2, 4}, WorkerRange{0, 2}}});
  // The lookup wants an exact range. r03 covers the workers of both groups but equals neither
  // range, so it yields group 0, as do a count and no spec at all.
  const WorkerRangeSpec r01{WorkerRange{0, 2}}, r23{WorkerRange{2, 4}}, r03{WorkerRange{0, 4}};
  const WorkerRangeSpec n2{WorkerRangeSpec::Count{2}};
  struct Case {
    std::optional<WorkerRangeSpec> spec;
    uint64_t group;
  };
  for (const Case& c : {Case{r01, 1}, Case{r23, 2}, Case{r03, 0}, Case{n2, 0}, Case{std::nullopt, 0}})
    EXPECT_EQ(s->get_affinity_group(c.spec), c.group) << (c.spec ? c.spec->display() : "none");
  s->shutdown();
  auto plain = make_custom({.workers = 1});
  EXPECT_EQ(plain->get_affinity_group(r01), 0u);
}

// ---- executor, identity, hooks, shutdown ----

TEST(CustomScheduler, TypedTasksBeforeAnExecutorAreDiscardedAndASecondExecutorIsIgnored) {
  auto s = make_custom({.workers = 1});
  s->spawn_node(0, 1, NodeTaskDesc{});
  // A discarded task still counts as completed; otherwise this wait would run into its bound.
  // Waiting here also keeps the first task from reaching the executor installed next.
  ASSERT_TRUE(wait_until([&] { return s->total_completed() == 1; }));
  std::atomic<int> first{0}, second{0};
  s->set_node_executor([&](const NodeTaskDesc& d) { first.fetch_add(static_cast<int>(d.job_id)); });
  const std::string log = capture_log([&] { s->set_node_executor([&](const NodeTaskDesc&) { second++; }); });
  EXPECT_NE(log.find("node executor already installed; ignoring"), std::string::npos);
  s->spawn_node(0, 1, NodeTaskDesc{});
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
  EXPECT_EQ(first.load(), 1);  // job ids count every spawn; the second one got id 1
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(s->total_spawned(), 2u);
}

// The lock allows callbacks from several worker threads at once. The test reads the fields without
// it, after shutdown.
class WorkerWatcher : public JobObserver {
 public:
  void worker_started(uint64_t i, uint64_t position) override {
    std::lock_guard lk(mu);
    started.push_back(i);
    positions.insert(position);
  }
  void worker_stopped(uint64_t i) override {
    std::lock_guard lk(mu);
    stopped.push_back(i);
  }
  std::mutex mu;
  std::vector<uint64_t> started, stopped;
  std::set<uint64_t> positions;
};

TEST(CustomScheduler, WorkersCarryTheirIdentityAndReachTheirObservers) {
  auto hook = std::make_shared<WorkerWatcher>();
  auto s = make_custom({.workers = 2, .ranges = {WorkerRange{1, 2}}, .observers = {hook}});
  std::mutex mu;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> seen;  // index, id, state.group, state.core
  for (uint64_t g : {0, 1})
    for (int i = 0; i < 20; ++i)
      s->spawn_boxed_on_group(g, 1, std::nullopt, [&] {
        std::lock_guard lk(mu);
        // The set folds the 20 jobs of a group into one entry, so a job on the wrong worker shows
        // up as an extra entry.
        seen.emplace(THIS_THREAD.worker_index, timing_worker_id(), WORKER_STATE.group, THIS_THREAD.core);
      });
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
  s->shutdown();
  const auto& a = s->allocation();
  EXPECT_EQ(seen, (std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>>{
                      {0, a.worker_core(0), 0, a.worker_core(0)}, {1, a.worker_core(1), 1, a.worker_core(1)}}));
  EXPECT_EQ(timing_worker_id(), kNotAWorker);
  // Workers start and stop in no fixed order, so the lists are sorted before comparing.
  std::sort(hook->started.begin(), hook->started.end());
  std::sort(hook->stopped.begin(), hook->stopped.end());
  EXPECT_EQ(hook->started, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(hook->stopped, (std::vector<uint64_t>{0, 1}));
  // Thread positions number the record sinks: the system thread comes first.
  EXPECT_EQ(hook->positions, (std::set<uint64_t>{1, 2}));
}

TEST(CustomScheduler, ShutdownJoinsIdleWorkersAndDropsQueuedJobs) {
  // Worker 0 serves group 1 and is held in a job; worker 1 (global) is idle.
  auto s = make_custom({.workers = 2, .ranges = {WorkerRange{0, 1}}});
  Gate gate;
  std::atomic<int> ran{0};
  s->spawn_boxed_on_group(1, 0, std::nullopt, gate.job());
  gate.wait_started();
  // Only worker 0 serves group 1, so these five stay queued behind the gate job.
  for (int i = 0; i < 5; ++i) s->spawn_boxed_on_group(1, 0, std::nullopt, [&] { ran++; });
  // Shutdown waits for the running gate job, so it needs its own thread; called here, it would
  // block before the gate could be opened.
  std::thread closer([&] { s->shutdown(); });
  // The gate must stay closed until the stop is visible. Opened earlier, it would let worker 0 run
  // some of the five queued jobs.
  ASSERT_TRUE(wait_until([&] { return s->stopping(); }));
  gate.open();
  closer.join();  // returns although worker 1 was asleep
  s->spawn_task_with_meta(1, std::nullopt, [&] { ran++; });  // after shutdown: dropped
  EXPECT_EQ(ran.load(), 0);
  // Only the gate job counts; dropped jobs are not completed. The completed and spawned counts
  // therefore stay apart, and drained() would not become true here.
  EXPECT_EQ(s->total_completed(), 1u);
  s->shutdown();  // idempotent
}

TEST(CustomScheduler, HelpWhileWaitingRunsTheJobQueuedBehind) {
  auto s = make_custom({.workers = 1});
  EXPECT_FALSE(s->help_while_waiting());  // not a worker
  std::atomic<bool> flag{false}, done{false};
  // The flag is set by a job queued behind this one on the same single worker. Without helping,
  // this job would wait forever; the yield covers the moments when there is nothing to run yet.
  s->spawn_task_with_meta(1, std::nullopt, [&] {
    while (!flag.load())
      if (!s->help_while_waiting()) std::this_thread::yield();
    done.store(true);
  });
  s->spawn_task_with_meta(1, std::nullopt, [&] { flag.store(true); });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  // done is set inside the job, so this second wait covers the job's return and its counting as
  // well.
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));
}

// ---- records ----

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(CustomRecords, OneRowPerRecordedJob) {
  // Worker positions start at 1 because the system thread takes 0. A recorder with a single sink
  // would refuse position 1 and the worker would record nothing.
  auto records = std::make_shared<SchedulerRecords>(AsyncRecorder::create(2, 100));  // system + worker
  auto s = make_custom({.workers = 1, .observers = {records}});
  s->set_node_executor([](const NodeTaskDesc&) {});
  NodeTaskDesc recorded;
  recorded.record = true;
  recorded.task.slot = 3;
  recorded.task.node = 7;
  recorded.task.index = 5;
  NodeTaskDesc silent = recorded;
  silent.record = false;
  s->spawn_node(0, 1, recorded);                                       // job 0: row
  s->spawn_node(0, 1, silent);                                         // job 1: none
  // A boxed job has no record flag; passing a TaskMeta is what asks for a row. Slot 4, task 9 and
  // index 2 end up as "4,2,9,2" below, with job id 2 in second place.
  s->spawn_task_with_meta(1, TaskMeta{4, 9, 2}, [] {});            // job 2: row
  s->spawn_task_with_meta(1, std::nullopt, [] {});                 // job 3: none
  // The rows are written while the worker is still running, so the wait must see all four jobs
  // completed first.
  ASSERT_TRUE(wait_until([&] { return drained(*s); }));

  const std::string path = testing::TempDir() + "custom_records.csv";
  std::remove(path.c_str());
  records->write_csv(path);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "slot,job_id,start_ns,end_ns,worker,task_id,index");
  // The worker column holds the id of the core, not the worker index.
  const uint64_t core = s->allocation().worker_core(0);
  std::set<std::string> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long slot, job, t0, t1, worker, task, index;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &t0, &t1, &worker,
                          &task, &index),
              7)
        << lines[i];
    EXPECT_LE(t0, t1);
    EXPECT_EQ(worker, core);
    // The times differ from run to run, so they are only checked for order and left out of the
    // compared text.
    rows.insert(fmt::format("{},{},{},{}", slot, job, task, index));
  }
  EXPECT_EQ(rows, (std::set<std::string>{"3,0,7,5", "4,2,9,2"}));

  const std::string again = testing::TempDir() + "custom_records_again.csv";
  std::remove(again.c_str());
  // The first write ended collection and took the rows, so a second one creates no file.
  records->write_csv(again);
  EXPECT_FALSE(std::ifstream(again).good());
}

TEST(CustomRecords, NoRecorderWhenRecordingIsOff) {
  SchedulerConfig cfg;
  cfg.kind = static_cast<uint8_t>(SchedulerKind::Custom);
  // Supplying a recorder is not enough: with the remaining settings left at their defaults, the
  // scheduler reports none.
  cfg.recorder = AsyncRecorder::create(4, 100);
  cfg.usable_cores = cores(2);
  auto s = create_scheduler(cfg);
  EXPECT_EQ(s->recorder(), nullptr);
}

}  // namespace
}  // namespace varek_core
