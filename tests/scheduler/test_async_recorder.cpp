// Record collection and the CSV file.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "sched_test_util.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {
namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string fresh_path(const std::string& name) {
  std::string p = testing::TempDir() + name;
  std::remove(p.c_str());
  return p;
}

TEST(AsyncRecorder, WritesEveryRowWithFullWidthTimes) {
  auto rec = AsyncRecorder::create(2, 1000);
  const u128 big = (static_cast<u128>(1) << 100) + 7;  // 1267650600228229401496703205383
  std::thread t([&] {
    set_worker_recorder(rec, 1);
    submit_record(Record{2, 10, big, big + 1, 3, 65535, 4});
    clear_worker_recorder();
  });
  t.join();
  const std::string path = fresh_path("rec_big.csv");
  ASSERT_TRUE(rec->write_to_csv(path).ok());
  EXPECT_EQ(read_lines(path),
            (std::vector<std::string>{"slot,job_id,start_ns,end_ns,worker,task_id,index",
                                      "2,10,1267650600228229401496703205383,1267650600228229401496703205384,3,65535,4"}));
}

TEST(AsyncRecorder, SlotsStayTogetherAndEachSinkKeepsItsOrder) {
  auto rec = AsyncRecorder::create(3, 1000);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (uint64_t sink = 0; sink < 3; ++sink)
    threads.emplace_back([&, sink] {
      set_worker_recorder(rec, sink);
      for (int i = 0; i < kPerThread; ++i)
        submit_record(Record{static_cast<uint64_t>(i % 4), static_cast<uint64_t>(i), 0, 0, sink, 0, 0});
    });
  for (auto& t : threads) t.join();
  // This thread has no sink: its record is dropped.
  submit_record(Record{9, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(has_worker_recorder());

  const std::string path = fresh_path("rec_order.csv");
  ASSERT_TRUE(rec->write_to_csv(path).ok());
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u + 3 * kPerThread);
  std::set<uint64_t> finished_slots;
  uint64_t current = ~0ull;
  std::map<std::pair<uint64_t, uint64_t>, long long> last_job;  // (slot, worker) -> job
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long slot, job, t0, t1, worker, task, index;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &t0, &t1, &worker,
                          &task, &index),
              7);
    if (slot != current) {
      ASSERT_FALSE(finished_slots.count(slot)) << "rows of slot " << slot << " are split";
      if (current != ~0ull) finished_slots.insert(current);
      current = slot;
    }
    auto [it, fresh] = last_job.try_emplace({slot, worker}, -1);
    EXPECT_LT(it->second, static_cast<long long>(job)) << lines[i];
    it->second = static_cast<long long>(job);
  }
  EXPECT_EQ(last_job.size(), 12u);
}

TEST(AsyncRecorder, NothingCollectedWritesNoFileAndSecondWriteWritesNothing) {
  auto empty = AsyncRecorder::create(1, 100);
  const std::string none = fresh_path("rec_none.csv");
  std::string log = varek_test::capture_log([&] { ASSERT_TRUE(empty->write_to_csv(none).ok()); });
  EXPECT_NE(log.find("no records to write"), std::string::npos) << log;
  EXPECT_FALSE(std::ifstream(none).good());

  auto rec = AsyncRecorder::create(1, 100);
  set_worker_recorder(rec, 0);
  submit_record(Record{1, 1, 1, 2, 0, 0, 0});
  const std::string first = fresh_path("rec_first.csv");
  log = varek_test::capture_log([&] { ASSERT_TRUE(rec->write_to_csv(first).ok()); });
  EXPECT_NE(log.find("records written total_written=1 path=" + first), std::string::npos) << log;
  submit_record(Record{1, 2, 1, 2, 0, 0, 0});  // after collection ended: dropped
  clear_worker_recorder();
  const std::string second = fresh_path("rec_second.csv");
  ASSERT_TRUE(rec->write_to_csv(second).ok());
  EXPECT_FALSE(std::ifstream(second).good());
}

TEST(AsyncRecorder, UnwritablePathIsReturnedAsAnError) {
  auto rec = AsyncRecorder::create(1, 100);
  set_worker_recorder(rec, 0);
  submit_record(Record{});
  clear_worker_recorder();
  auto res = rec->write_to_csv("/nonexistent-dir/records.csv");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("/nonexistent-dir/records.csv"), std::string::npos);
}

TEST(AsyncRecorder, OutOfRangeSinkLeavesTheThreadWithoutOne) {
  auto rec = AsyncRecorder::create(2, 100);
  set_worker_recorder(rec, 0);
  EXPECT_TRUE(has_worker_recorder());
  set_worker_recorder(rec, 2);
  EXPECT_FALSE(has_worker_recorder());
}

}  // namespace
}  // namespace varek_core
