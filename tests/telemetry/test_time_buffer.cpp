// Timing collector: per-slot frame bookkeeping, fatal misuse, the timing
// thread's ordering guarantee, shutdown, and the allocation-free hot path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/time_buffer/channel_stats.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"
#include "timing_fixture.hpp"

#include "support/counting_new.hpp"

namespace {

using namespace timing_fixture;
using varek_core::telemetry::elapsed_between;
using varek_core::telemetry::RDTSC_FREQ_GHZ;
using varek_core::telemetry::SlotStats;
using varek_core::telemetry::TimeBufferManager;

size_t entries(const SlotStats& s, const std::string& name) {
  auto it = s.tasks().find(name);
  return it == s.tasks().end() ? 0 : it->second.size();
}

TEST(TimeBuffer, FramesOfOneSlotAreNumberedAndNeverMix) {
  TimeBuffer b(2, 0, false);
  b.add_task_time(1, "early", 7, Duration{5});  // while idle: lands in the next frame
  b.start_slot_processing_with_time(1, TimeValue::monotonic(10, 999'999'000));
  b.add_task_time(1, "x", 7, Duration{100});
  const SlotStats first = b.finish_slot_processing_with_time(1, TimeValue::monotonic(11, 1'000));
  EXPECT_EQ(first.slot, 1u);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.total, Duration{2'000});
  EXPECT_EQ(entries(first, "early"), 1u);
  EXPECT_EQ(entries(first, "x"), 1u);

  b.start_slot_processing_with_time(1, TimeValue::monotonic(20, 0));
  b.start_slot_processing_with_time(1, TimeValue::monotonic(21, 0));  // a second start replaces the first
  b.add_task_time(1, "y", 7, Duration{1});
  const SlotStats second = b.finish_slot_processing_with_time(1, TimeValue::monotonic(20, 500));
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(second.total, Duration{0});  // end before start: zero, not negative
  EXPECT_EQ(entries(second, "x"), 0u);
  EXPECT_EQ(entries(second, "y"), 1u);

  ASSERT_EQ(b.history()[1].size(), 2u);
  EXPECT_EQ(entries(b.history()[1][0], "x"), 1u);
  EXPECT_TRUE(b.history()[0].empty());
}

TEST(TimeBuffer, TickCountsConvertWithTheCalibratedFrequency) {
  const double ghz = RDTSC_FREQ_GHZ();
  ASSERT_GE(ghz, 1.0);
  ASSERT_LE(ghz, 4.0);
  TimeBuffer b(1, 0, true);
  b.start_slot_processing_with_time(0, TimeValue::ticks(1'000));
  const auto ticks = static_cast<uint64_t>(3'000'000.0 * ghz);
  const SlotStats s = b.finish_slot_processing_with_time(0, TimeValue::ticks(1'000 + ticks));
  EXPECT_NEAR(static_cast<double>(s.total.count()), 3'000'000.0, 1.0);
  EXPECT_EQ(elapsed_between(TimeValue::ticks(500), TimeValue::ticks(100)), Duration{0});
}

TEST(TimeBufferDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto mono = TimeValue::monotonic(1, 0);
  const auto tick = TimeValue::ticks(1);
  struct Case {
    const char* name;
    void (*run)();
    const char* message;
  };
  const Case cases[] = {
      {"start slot N", [] { TimeBuffer(3, 1, false).start_slot_processing_with_time(3, TimeValue{}); },
       "Slot ID 3 out of bounds \\(max: 2\\)"},
      {"add slot N", [] { TimeBuffer(3, 1, false).add_task_time(3, "x", 0, Duration{1}); },
       "Slot ID 3 out of bounds \\(max: 2\\)"},
      {"finish slot N", [] { TimeBuffer(3, 1, false).finish_slot_processing_with_time(7, TimeValue{}); },
       "Slot ID 7 out of bounds \\(max: 2\\)"},
      {"finish twice",
       [] {
         TimeBuffer b(2, 0, false);
         b.start_slot_processing_with_time(1, TimeValue{});
         b.finish_slot_processing_with_time(1, TimeValue{});
         b.finish_slot_processing_with_time(1, TimeValue{});
       },
       "Slot 1 processing was never started or was already finished"},
      {"monotonic start, tick end",
       [] {
         TimeBuffer b(1, 0, false);
         b.start_slot_processing_with_time(0, TimeValue::monotonic(1, 0));
         b.finish_slot_processing_with_time(0, TimeValue::ticks(5));
       },
       "Cannot mix Instant and Rdtsc timing methods"},
      {"tick start, monotonic end",
       [] {
         TimeBuffer b(1, 0, true);
         b.start_slot_processing_with_time(0, TimeValue::ticks(5));
         b.finish_slot_processing_with_time(0, TimeValue::monotonic(1, 0));
       },
       "Cannot mix Instant and Rdtsc timing methods"},
  };
  for (const Case& c : cases) EXPECT_EXIT(c.run(), testing::ExitedWithCode(101), c.message) << c.name;
  EXPECT_EXIT(elapsed_between(mono, tick), testing::ExitedWithCode(101), "Cannot mix Instant and Rdtsc");
  // Through the manager: raised on the calling thread, before anything is posted.
  EXPECT_EXIT(
      {
        auto m = TimeBufferManager::new_async(2, 0, false);
        m->start_slot_processing(2);
      },
      testing::ExitedWithCode(101), "Slot ID 2 out of bounds \\(max: 1\\)");
  EXPECT_EXIT(
      {
        auto m = TimeBufferManager::new_async(2, 0, false);
        m->add_task_time(5, "x", 0, Duration{1});
      },
      testing::ExitedWithCode(101), "Slot ID 5 out of bounds \\(max: 1\\)");
}

TEST(TimeBufferManager, FinishSeesEveryEarlierRequestOfEveryThread) {
  // The request channel is FIFO per producer only; a finish must still come
  // after the task times other threads posted before it.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  constexpr int kFrames = 20;
  auto m = TimeBufferManager::new_async(2, 0, false);
  for (int frame = 0; frame < kFrames; ++frame) {
    m->start_slot_processing(1);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) m->add_task_time(1, "task", static_cast<uint64_t>(t), Duration{i});
      });
    }
    for (auto& p : producers) p.join();
    auto stats = m->finish_slot_processing(1);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->sequence, static_cast<uint64_t>(frame));
    ASSERT_EQ(entries(*stats, "task"), size_t{kThreads * kPerThread}) << "frame " << frame;
  }
  m->with_buffer([](const TimeBuffer& b) { EXPECT_EQ(b.history()[1].size(), size_t{kFrames}); });
}

TEST(TimeBufferManager, NamesWorkersAndDurationsSurviveTheChannel) {
  // More names than a producer's name table has slots, so names share slots
  // and are defined again while earlier entries are still in the channel.
  constexpr size_t kNames = 5'000;
  constexpr int kRounds = 10;  // ~0.8 MB of task times: a frame larger than an arena carve
  std::vector<std::string> names;
  for (size_t i = 0; i < kNames; ++i) names.push_back("node_" + std::to_string(i));
  // Worker values around the channel's compact encodings, and durations past 32 bits.
  const std::vector<uint64_t> workers = {0, 7, 0xFFFD, 0xFFFE, 0xFFFF, uint64_t{1} << 40, kRt};
  const std::vector<int64_t> durations = {0, 1, int64_t{1} << 32, int64_t{1} << 62};

  auto m = TimeBufferManager::new_async(1, 0, false);
  m->start_slot_processing(0);
  size_t k = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < kNames; ++i, ++k)
      m->add_task_time(0, names[i], workers[k % workers.size()], Duration{durations[k % durations.size()] + r});
  }
  auto stats = m->finish_slot_processing(0);
  ASSERT_TRUE(stats.ok()) << stats.error();
  ASSERT_EQ(stats->tasks().size(), kNames);
  for (size_t i = 0; i < kNames; ++i) {
    const auto times = stats->tasks().at(names[i]);
    ASSERT_EQ(times.size(), size_t{kRounds}) << names[i];
    for (int r = 0; r < kRounds; ++r) {
      const size_t sent = static_cast<size_t>(r) * kNames + i;  // arrival order is kept per name
      EXPECT_EQ(times[r].worker, workers[sent % workers.size()]) << names[i] << " round " << r;
      EXPECT_EQ(times[r].duration, Duration{durations[sent % durations.size()] + r}) << names[i] << " round " << r;
    }
  }
}

TEST(TimeBufferManager, ThreadsBeyondTheLaneLimitStillDeliver) {
  // Every producer thread gets a lane of its own up to a limit; later ones
  // share one. Short-lived threads also check that a new thread never
  // inherits a finished one's lane.
  constexpr int kThreads = 300;
  constexpr int kPerThread = 10;
  auto m = TimeBufferManager::new_async(1, 0, false);
  m->start_slot_processing(0);
  for (int t = 0; t < kThreads; t += 20) {
    std::vector<std::thread> batch;
    for (int u = t; u < t + 20; ++u)
      batch.emplace_back([&, u] {
        for (int i = 0; i < kPerThread; ++i) m->add_task_time(0, "task", static_cast<uint64_t>(u), Duration{i});
      });
    for (auto& th : batch) th.join();
  }
  auto stats = m->finish_slot_processing(0);
  ASSERT_TRUE(stats.ok()) << stats.error();
  const auto times = stats->tasks().at("task");
  ASSERT_EQ(times.size(), size_t{kThreads * kPerThread});
  std::vector<int> per_worker(kThreads);
  for (const auto& t : times) ++per_worker.at(t.worker);
  for (int u = 0; u < kThreads; ++u) EXPECT_EQ(per_worker[u], kPerThread) << "thread " << u;
}

TEST(TimeBufferManager, AfterShutdownFinishFailsInsteadOfBlocking) {
  auto m = TimeBufferManager::new_async(1, 0, false);
  m->start_slot_processing(0);
  m->shutdown();
  m->add_task_time(0, "late", 0, Duration{1});  // warns, no effect
  auto r = m->finish_slot_processing(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to send request - controller may have shut down");
  m->shutdown();  // idempotent
}

TEST(TimeBufferManager, TaskTimesDoNotAllocateOnceWarm) {
  auto m = TimeBufferManager::new_async(1, 0, false);
  // Longer than the small-string buffer: an owned copy would allocate.
  static const std::string kName = "a_node_name_longer_than_sso";
  auto frame = [&] {
    m->start_slot_processing(0);
    for (int i = 0; i < 5'000; ++i) m->add_task_time(0, kName, 1, Duration{i});
    ASSERT_TRUE(m->finish_slot_processing(0).ok());
  };
  frame();  // first use: this thread's producer slot
  frame();
  const uint64_t blocks = varek_core::telemetry::timing_channel_allocations();
  const uint64_t news = varek_test::thread_heap_allocations();
  m->start_slot_processing(0);
  for (int i = 0; i < 5'000; ++i) m->add_task_time(0, kName, 1, Duration{i});
  EXPECT_EQ(varek_test::thread_heap_allocations(), news) << "operator new on the calling thread";
  ASSERT_TRUE(m->finish_slot_processing(0).ok());
  // More requests than the channel's initial capacity: its blocks are reused.
  for (int f = 0; f < 20; ++f) frame();
  EXPECT_EQ(varek_core::telemetry::timing_channel_allocations(), blocks);
}

// The printout of an aggregated collector after `feed` ran on this thread.
template <class Feed>
std::string aggregated_printout(Feed&& feed) {
  auto m = TimeBufferManager::new_async(1, 0, false, varek_core::telemetry::TimingOptions{false, 0});
  feed(*m);
  const auto path = std::filesystem::temp_directory_path() / ("varek_timing_" + std::to_string(::getpid()) + ".txt");
  m->print_stats("t", path.string(), 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return text;
}

TEST(TimeBufferManager, PostersAndSinglePostsOfOneThreadKeepTheirWorkers) {
  // A thread posts runs of instances through a poster (looked up once) and
  // single tasks in between, for different worker values: each entry must
  // keep its own worker, however the two ways interleave on the lane.
  const std::string text = aggregated_printout([](TimeBufferManager& m) {
    const uint32_t task = m.name_id("task");
    for (int frame = 0; frame < 3; ++frame) {
      m.frame_started(0);
      const auto p = m.task_poster(0, 5);
      for (int i = 0; i < 4; ++i) m.record_task(p, task, 100, 110);
      m.record_task(0, m.sequence(0), task, 7, 100, 130);
      const auto q = m.task_poster(0, 5);
      m.record_task(q, task, 100, 110);
      m.frame_finished(0);
    }
  });
  EXPECT_NE(text.find("Task 'task' - Workers: 2, Total Executions: 18\n"), std::string::npos) << text;
  EXPECT_NE(text.find("W-5: 15 (83.3%)"), std::string::npos) << text;
  EXPECT_NE(text.find("W-7: 3 (16.7%)"), std::string::npos) << text;
}

TEST(TimeBufferManager, AnEntryOfAFrameAlreadyClosedIsLeftOut) {
  // A late entry carries the sequence number of a frame that has been
  // folded; it must neither join a later frame nor hold a frame open.
  const std::string text = aggregated_printout([](TimeBufferManager& m) {
    const uint32_t task = m.name_id("task");
    const uint32_t late = m.name_id("late");
    for (int frame = 0; frame < 4; ++frame) {
      m.frame_started(0);
      m.record_task(0, m.sequence(0), task, 1, 100, 110);
      ASSERT_TRUE(m.finish_slot_processing(0).ok());  // folded now
      m.record_task(0, m.sequence(0) - 1, late, 1, 100, 110);
    }
  });
  EXPECT_NE(text.find("Frames per Slot: Slot 0: 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Task 'task' - Workers: 1, Total Executions: 4\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("late"), std::string::npos) << text;
}

}  // namespace
