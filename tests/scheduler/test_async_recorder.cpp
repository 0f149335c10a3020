// Record collection and the CSV file.

#include <gtest/gtest.h>

#include <x86intrin.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sched_test_util.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {
namespace {

// Each test drives the recorder through its whole path: a thread attaches to a numbered sink,
// submits rows, detaches, and write_to_csv puts what was collected into a file that is read back
// and compared. The attached sink belongs to the calling thread and outlives a test, so tests that
// attach the main thread leave it without one at their end. Rows have to be submitted before the
// write, because the write ends collection and later rows are dropped. Rows with raw clock
// readings also depend on use_task_clock, which is called here before the first of them is
// submitted.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The temporary directory can still hold a file from an earlier run. Removing it first matters
// most to the tests that expect no file at all; the result of the removal is ignored because the
// file is normally absent.
std::string fresh_path(const std::string& name) {
  std::string p = testing::TempDir() + name;
  std::remove(p.c_str());
  return p;
}

TEST(AsyncRecorder, WritesEveryRowWithFullWidthTimes) {
  auto rec = AsyncRecorder::create(2, 1000);
  // The value needs more than 64 bits. If the times were cut to 64 bits on the way to the file,
  // the row would show 7 and 8 instead.
  const u128 big = (static_cast<u128>(1) << 100) + 7;  // 1267650600228229401496703205383
  // The row comes from another thread and goes to sink 1 while sink 0 stays empty, so the write
  // has to look beyond the first sink.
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

// Every column is plain decimal: the numbers where the digit count changes.
TEST(AsyncRecorder, NumbersAtEveryDigitCountAreWrittenInFull) {
  auto rec = AsyncRecorder::create(1, 100);
  set_worker_recorder(rec, 0);
  std::vector<std::string> want = {"slot,job_id,start_ns,end_ns,worker,task_id,index"};
  uint64_t p = 1;
  // p runs from 1 to 10^19, the largest power of ten that fits in 64 bits. The multiplication
  // after the last round wraps, but that value is not used.
  for (int d = 0; d < 20; ++d, p *= 10) {
    // Both sides of each digit change are written: d = 0 gives 0 and 1, d = 3 gives 999 and 1000.
    for (uint64_t v : {p - 1, p}) {
      // The task id column holds 16 bits, so larger values wrap: 99999 is stored as 34463. The
      // expected text below applies the same cast.
      submit_record(Record{0, v, v, static_cast<u128>(v) + 1, v, static_cast<uint16_t>(v), v});
      const std::string s = std::to_string(v);
      want.push_back("0," + s + "," + s + "," + std::to_string(v + 1) + "," + s + "," +
                     std::to_string(static_cast<uint16_t>(v)) + "," + s);
    }
  }
  const uint64_t top = ~uint64_t{0};
  // The end time is widened before adding 1, so it becomes 2^64 and not 0. It is the one column in
  // this row that no longer fits in 64 bits.
  submit_record(Record{0, top, top, static_cast<u128>(top) + 1, top, 65535, top});
  want.push_back("0,18446744073709551615,18446744073709551615,18446744073709551616,18446744073709551615,65535,"
                 "18446744073709551615");
  clear_worker_recorder();
  const std::string path = fresh_path("rec_digits.csv");
  ASSERT_TRUE(rec->write_to_csv(path).ok());
  EXPECT_EQ(read_lines(path), want);
}

TEST(AsyncRecorder, SlotsStayTogetherAndEachSinkKeepsItsOrder) {
  auto rec = AsyncRecorder::create(3, 1000);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (uint64_t sink = 0; sink < 3; ++sink)
    threads.emplace_back([&, sink] {
      // The sink number is captured by value because the loop variable moves on while the threads
      // run. Slots are submitted as 0, 1, 2, 3, 0 and so on, so rows can only be together in the
      // file if the writer regroups them by slot.
      set_worker_recorder(rec, sink);
      for (int i = 0; i < kPerThread; ++i)
        submit_record(Record{static_cast<uint64_t>(i % 4), static_cast<uint64_t>(i), 0, 0, sink, 0, 0});
    });
  // The joins make sure that all 6000 rows are submitted before the write ends collection.
  for (auto& t : threads) t.join();
  // This thread has no sink: its record is dropped.
  submit_record(Record{9, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(has_worker_recorder());

  const std::string path = fresh_path("rec_order.csv");
  ASSERT_TRUE(rec->write_to_csv(path).ok());
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u + 3 * kPerThread);
  std::set<uint64_t> finished_slots;
  // All ones stands for "no slot seen yet"; the check below keeps it out of the finished set.
  uint64_t current = ~0ull;
  std::map<std::pair<uint64_t, uint64_t>, long long> last_job;  // (slot, worker) -> job
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long slot, job, t0, t1, worker, task, index;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &t0, &t1, &worker,
                          &task, &index),
              7);
    // A change of slot retires the previous one, and a retired slot must not come back. Slots 0,
    // 0, 1, 0 would fail on the fourth row.
    if (slot != current) {
      ASSERT_FALSE(finished_slots.count(slot)) << "rows of slot " << slot << " are split";
      if (current != ~0ull) finished_slots.insert(current);
      current = slot;
    }
    // A new pair starts at -1 so that job 0 passes the strict comparison; for a known pair
    // try_emplace leaves the stored job alone.
    auto [it, fresh] = last_job.try_emplace({slot, worker}, -1);
    // Order is checked per slot and worker only. Rows of different workers may mix within a slot.
    EXPECT_LT(it->second, static_cast<long long>(job)) << lines[i];
    it->second = static_cast<long long>(job);
  }
  // Three workers times four slots; a smaller number would mean that a whole combination was lost.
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
  // The thread is still attached to its sink here, so it is the finished collection that drops the
  // record, not a missing sink.
  submit_record(Record{1, 2, 1, 2, 0, 0, 0});  // after collection ended: dropped
  clear_worker_recorder();
  const std::string second = fresh_path("rec_second.csv");
  ASSERT_TRUE(rec->write_to_csv(second).ok());
  EXPECT_FALSE(std::ifstream(second).good());
}

TEST(AsyncRecorder, UnwritablePathIsReturnedAsAnError) {
  auto rec = AsyncRecorder::create(1, 100);
  set_worker_recorder(rec, 0);
  // One record is needed to reach the file at all, since a recorder without records reports
  // success and creates nothing.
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
  // Two sinks allow the numbers 0 and 1. The refused call also detaches the thread from sink 0
  // instead of leaving the old sink in place.
  set_worker_recorder(rec, 2);
  EXPECT_FALSE(has_worker_recorder());
}

uint64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

struct Row {
  unsigned long long slot, job, t0, t1, worker, task, index;
};
// A value-returning function cannot use ASSERT, so a bad line is reported with EXPECT and the
// fields that were not parsed stay 0.
Row parse_row(const std::string& line) {
  Row r{};
  EXPECT_EQ(std::sscanf(line.c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &r.slot, &r.job, &r.t0, &r.t1, &r.worker,
                        &r.task, &r.index),
            7)
      << line;
  return r;
}

// Rows of inline work carry raw task-clock readings; the file must show ns
// since the epoch, like every other row. Monotonic readings convert exactly;
// counter ticks by the rate measured over the run, so a tick read next to a
// steady-clock reading lands next to it.
TEST(AsyncRecorder, ClockRowsAreWrittenAsNanosecondsSinceTheEpoch) {
  const auto epoch = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  const uint64_t epoch_ns = steady_ns(epoch);
  {
    auto rec = AsyncRecorder::create(1, 100);
    rec->use_task_clock(false, epoch);
    set_worker_recorder(rec, 0);
    submit_clock_record(1, 7, epoch_ns + 12345, epoch_ns + 99999, 3, 4, 5);
    // A plain unsigned subtraction would wrap to 18446744073709551606 for the start, so the
    // conversion has to stop at 0.
    submit_clock_record(1, 8, epoch_ns - 10, epoch_ns, 3, 4, 6);  // before the epoch: 0
    clear_worker_recorder();
    const std::string path = fresh_path("rec_mono.csv");
    ASSERT_TRUE(rec->write_to_csv(path).ok());
    EXPECT_EQ(read_lines(path), (std::vector<std::string>{"slot,job_id,start_ns,end_ns,worker,task_id,index",
                                                          "1,7,12345,99999,3,4,5", "1,8,0,0,3,4,6"}));
  }
  {
    auto rec = AsyncRecorder::create(1, 100);
    rec->use_task_clock(true, epoch);
    set_worker_recorder(rec, 0);
    std::vector<std::pair<uint64_t, uint64_t>> marks;  // (steady ns since epoch, tick) read together
    for (int k = 0; k < 4; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The two clocks are read back to back, so each pair describes nearly the same moment. The
      // sleep before it spreads the four pairs over about 20 ms, which gives the fitted rate a
      // usable baseline.
      const uint64_t ns = steady_ns(std::chrono::steady_clock::now()) - epoch_ns;
      marks.emplace_back(ns, __rdtsc());
    }
    // Neighbouring marks become the start and end of one row, so four marks give three rows. With
    // the header that makes four lines, which is why the line count equals marks.size().
    for (size_t k = 0; k + 1 < marks.size(); ++k)
      submit_clock_record(0, k, marks[k].second, marks[k + 1].second, 0, 1, k);
    clear_worker_recorder();
    const std::string path = fresh_path("rec_ticks.csv");
    ASSERT_TRUE(rec->write_to_csv(path).ok());
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), marks.size());
    for (size_t k = 1; k < lines.size(); ++k) {
      const Row r = parse_row(lines[k]);
      // Two clocks read a few ns apart and a rate fitted over ~20 ms.
      EXPECT_NEAR(static_cast<double>(r.t0), static_cast<double>(marks[k - 1].first), 50e3) << lines[k];
      // Line k holds row k - 1, whose end is mark k. The tolerance is 50 us while marks are at
      // least 5 ms apart, so a time matched to the wrong mark fails.
      EXPECT_NEAR(static_cast<double>(r.t1), static_cast<double>(marks[k].first), 50e3) << lines[k];
    }
  }
}

// Inline job numbers: unique across threads, increasing on each, above what
// a scheduler hands out; none without a sink.
TEST(AsyncRecorder, InlineJobIdsAreUniqueAndIncreasePerThread) {
  EXPECT_EQ(next_inline_job_id(), 0u);
  auto rec = AsyncRecorder::create(3, 100);
  constexpr int kPerThread = 10000;  // more than one block each
  // Each thread appends to its own inner vector and the outer one is sized beforehand, so no lock
  // is needed.
  std::vector<std::vector<uint64_t>> ids(3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&, t] {
      set_worker_recorder(rec, t);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(next_inline_job_id());
      clear_worker_recorder();
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_GE(list[i], kInlineJobBase);
      if (i > 0) {
        EXPECT_GT(list[i], list[i - 1]);
      }
    }
    all.insert(list.begin(), list.end());
  }
  // The set folds equal ids, so the full 30000 is reached only if no id was handed out twice, on
  // one thread or across threads.
  EXPECT_EQ(all.size(), ids.size() * kPerThread);
}

}  // namespace
}  // namespace varek_core
