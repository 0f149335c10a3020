// Many producers, every scheduler kind, recording on: every job runs exactly
// once and every recorded job leaves exactly one row. Also built with
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "sched_test_util.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kJobsPerProducer = 400;
#else
constexpr int kJobsPerProducer = 4000;
#endif
constexpr int kProducers = 4;
constexpr int kTotal = kJobsPerProducer * kProducers;

size_t count_rows(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n == 0 ? 0 : n - 1;  // header
}

class ExactlyOnce : public testing::TestWithParam<uint8_t> {};

TEST_P(ExactlyOnce, ConcurrentProducers) {
#if defined(__SANITIZE_THREAD__)
  // libtbb is not instrumented: every task hand-off inside it looks like a race.
  if (GetParam() != 2) GTEST_SKIP() << "the pool runs on uninstrumented oneTBB";
#endif
  SchedulerConfig cfg;
  cfg.kind = GetParam();
  cfg.workers = 2;
  cfg.system_threads = 1;
  cfg.record = true;
  cfg.usable_cores = std::vector<uint64_t>{0, 1, 2};
  // Worker 0 forms group 1; worker 1 is the global group.
  cfg.affinity = WorkerAffinityConfig::from_worker_ranges(std::set<WorkerRange>{WorkerRange{0, 1}}, 2);
  auto s = create_scheduler(cfg);

  std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[kTotal]);
  for (int i = 0; i < kTotal; ++i) hits[i].store(0);
  s->set_node_executor([&](const NodeTaskDesc& d) { hits[d.task.index].fetch_add(1); });

  std::atomic<int> recorded{0};
  auto submit = [&](int id) {
    const uint8_t prio = static_cast<uint8_t>(id % 3);
    const bool record = id % 2 == 0;
    if (record) recorded.fetch_add(1);
    std::optional<TaskMeta> meta;
    if (record) meta = TaskMeta{static_cast<uint64_t>(id % 8), 1, static_cast<uint64_t>(id)};
    switch (id % 4) {
      case 0:
      case 1: {
        NodeTaskDesc d;
        d.task.index = static_cast<uint64_t>(id);
        d.task.slot = static_cast<uint64_t>(id % 8);
        d.record = record;
        s->spawn_node(static_cast<uint64_t>(id % 3), prio, d);  // group 2 does not exist: global
        break;
      }
      case 2:
        s->spawn_boxed_on_group(static_cast<uint64_t>(id % 2), prio, meta, [&, id] { hits[id].fetch_add(1); });
        break;
      default:
        s->spawn_task_with_meta(prio, meta, [&, id] { hits[id].fetch_add(1); });
    }
  };

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobsPerProducer; ++i) {
        const int id = p * kJobsPerProducer + i;
        if (p == 0 && i % 2 == 1) {
          // Some jobs are submitted from the workers themselves.
          s->spawn_task_with_meta(1, std::nullopt, [&submit, id] { submit(id); });
        } else {
          submit(id);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Jobs submitted from workers raise total_spawned themselves: wait on the hits.
  ASSERT_TRUE(varek_test::wait_until([&] {
    for (int i = 0; i < kTotal; ++i)
      if (hits[i].load() == 0) return false;
    return s->total_completed() == s->total_spawned();
  }));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(hits[i].load(), 1) << "job " << i;

  const std::string path = testing::TempDir() + "stress_records_" + std::to_string(GetParam()) + ".csv";
  std::remove(path.c_str());
  s->write_record(path);
  EXPECT_EQ(count_rows(path), static_cast<size_t>(recorded.load()));
  s->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExactlyOnce, testing::Values(0, 1, 2), [](const auto& info) {
  return info.param == 0 ? std::string("PoolFifo") : info.param == 1 ? std::string("Pool") : std::string("Custom");
});

}  // namespace
}  // namespace varek_core
