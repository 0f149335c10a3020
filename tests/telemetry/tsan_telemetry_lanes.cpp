// Per-thread telemetry buffers read by another thread while their owners
// still write: the timeline's lanes (blocks handed over by the preparing
// thread) collected mid-run, and record lanes written out while producers
// keep submitting. Run under ThreadSanitizer.

#include <unistd.h>
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/async_recorder.hpp"
#include "telemetry/chrome_trace.hpp"

namespace {

using varek_core::telemetry::TraceCollector;
using varek_core::telemetry::TraceConfig;

// Three threads record more events than a block holds (so blocks come from
// the preparing thread mid-run) while the main thread collects: every
// collect sees whole events only, and the last one sees all of them.
TEST(TelemetryLanes, TraceCollectedWhileThreadsRecord) {
  constexpr uint64_t kThreads = 3;
  constexpr uint64_t kFrames = 40;
  constexpr uint64_t kTasksPerFrame = 1500;  // 60 000 events a thread: two blocks and more
  TraceConfig cfg;
  cfg.first_frame = 0;
  cfg.frame_count = kThreads * kFrames;
  cfg.epoch = std::chrono::steady_clock::now();
  cfg.max_events = uint64_t{1} << 20;
  TraceCollector tc(cfg);
  std::atomic<uint64_t> running{kThreads};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t f = 0; f < kFrames; ++f) {
        const uint64_t frame = t * kFrames + f;
        tc.frame_begin(frame, t);
        for (uint64_t i = 0; i < kTasksPerFrame; ++i) tc.task(1, i, t, frame, tc.now());
        tc.frame_end(frame, t);
      }
      running.fetch_sub(1, std::memory_order_release);
    });
  uint64_t collects = 0;
  while (running.load(std::memory_order_acquire) != 0) {
    const auto mid = tc.collect();
    for (const auto& task : mid.tasks) ASSERT_LE(task.start_ns, task.end_ns);
    ++collects;
  }
  for (auto& th : threads) th.join();
  const auto all = tc.collect();
  EXPECT_GT(collects, 0u);
  EXPECT_EQ(tc.dropped(), 0u);
  EXPECT_EQ(all.frames.size(), kThreads * kFrames);
  EXPECT_EQ(all.tasks.size(), kThreads * kFrames * kTasksPerFrame);
}

// Records written while their producers still submit: the file holds, for
// each thread, a prefix of its rows in order (later rows are dropped), and
// each row is whole.
TEST(TelemetryLanes, RecordsWrittenWhileThreadsSubmit) {
  constexpr uint64_t kThreads = 3;
  auto rec = varek_core::AsyncRecorder::create(kThreads, 100);
  rec->use_task_clock(true, std::chrono::steady_clock::now());
  std::atomic<uint64_t> started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      varek_core::set_worker_recorder(rec, t);
      for (uint64_t i = 0; !stop.load(std::memory_order_acquire); ++i) {
        // Plain and clock rows alternate; index i tells the order, the
        // worker the thread, task_id and slot are checked against i.
        if (i % 2 == 0) {
          varek_core::submit_record(varek_core::Record{t, i, i, i + 1, t, static_cast<uint16_t>(i % 7), i});
        } else {
          const uint64_t now = __rdtsc();
          varek_core::submit_clock_record(t, varek_core::next_inline_job_id(), now, now, t,
                                          static_cast<uint16_t>(i % 7), i);
        }
        // Counted once a row is in: on a busy machine a thread may get no
        // time for a while after it starts, and the file must hold its rows.
        if (i == 0) started.fetch_add(1, std::memory_order_release);
      }
      varek_core::clear_worker_recorder();
    });
  while (started.load(std::memory_order_acquire) != kThreads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string path = (std::filesystem::temp_directory_path() / ("varek_tsan_records_" + std::to_string(::getpid()) + ".csv")).string();
  ASSERT_TRUE(rec->write_to_csv(path).ok());
  stop.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::map<uint64_t, uint64_t> next;  // worker -> expected index
  while (std::getline(in, line)) {
    unsigned long long slot, job, t0, t1, worker, task, index;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &t0, &t1, &worker, &task,
                          &index),
              7)
        << line;
    ASSERT_EQ(slot, worker) << line;
    ASSERT_EQ(task, index % 7) << line;
    ASSERT_EQ(index, next[worker]) << line;
    next[worker] = index + 1;
  }
  std::remove(path.c_str());
  EXPECT_EQ(next.size(), kThreads);
}

}  // namespace
