// Timing collector under concurrent producers and finishers: frame drivers
// on two slots plus a free-running producer on a third, and a producer that
// outruns the filing side.

#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/time_buffer/time_buffer.hpp"

namespace {

using varek_core::telemetry::Duration;
using varek_core::telemetry::TimeBufferManager;

TEST(TimingChannel, ConcurrentFramesKeepTheirOwnTaskTimes) {
  constexpr int kFrames = 50;
  constexpr int kPerFrame = 200;
  static const std::string kTask = "task";
  static const std::string kNoise = "noise";
  auto m = TimeBufferManager::new_async(3, 1, false);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> noise_sent{0};
  m->start_slot_processing(2);
  std::thread noise([&] {
    // Paced: a producer that outruns the timing thread for good only grows
    // the unbounded channel.
    while (!stop.load(std::memory_order_acquire)) {
      for (int i = 0; i < 64; ++i) m->add_task_time(2, kNoise, 9, Duration{1});
      noise_sent.fetch_add(64, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  // Long-lived threads only, as in the runtime: the channel keys its
  // per-thread producers by thread id, and a reused id carries no
  // happens-before from the thread that had it.
  std::atomic<int> failures{0};
  std::vector<std::thread> drivers;
  for (uint64_t slot = 0; slot < 2; ++slot) {
    drivers.emplace_back([&, slot] {
      std::atomic<int> go{-1}, done{-1};
      // Half of each frame's task times come from a helper thread.
      std::thread helper([&] {
        for (int frame = 0; frame < kFrames; ++frame) {
          while (go.load(std::memory_order_acquire) != frame) std::this_thread::yield();
          for (int i = 0; i < kPerFrame / 2; ++i) m->add_task_time(slot, kTask, slot + 10, Duration{i});
          done.store(frame, std::memory_order_release);
        }
      });
      for (int frame = 0; frame < kFrames; ++frame) {
        m->start_slot_processing(slot);
        go.store(frame, std::memory_order_release);
        for (int i = 0; i < kPerFrame / 2; ++i) m->add_task_time(slot, kTask, slot, Duration{i});
        while (done.load(std::memory_order_acquire) != frame) std::this_thread::yield();
        auto stats = m->finish_slot_processing(slot);
        if (!stats.ok() || stats->sequence != static_cast<uint64_t>(frame) ||
            stats->tasks().at(kTask).size() != kPerFrame) {
          failures.fetch_add(1);
        }
      }
      helper.join();
    });
  }
  for (auto& d : drivers) d.join();
  stop.store(true, std::memory_order_release);
  noise.join();
  auto last = m->finish_slot_processing(2);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(last->tasks().at(kNoise).size(), noise_sent.load());
}

TEST(TimingChannel, AProducerFarAheadOfTheFilingLosesNothing) {
  // Far more entries than fit between two drains of the timing thread, with
  // no finish of their slot in between, while another thread keeps finishing
  // frames of another slot.
  constexpr uint64_t kEntries = 200'000;
  static const std::string kTask = "task";
  auto m = TimeBufferManager::new_async(2, 0, false);
  std::atomic<bool> stop{false};
  std::thread finisher([&] {
    while (!stop.load(std::memory_order_acquire)) {
      m->start_slot_processing(1);
      m->add_task_time(1, kTask, 1, Duration{1});
      ASSERT_TRUE(m->finish_slot_processing(1).ok());
    }
  });
  m->start_slot_processing(0);
  for (uint64_t i = 0; i < kEntries; ++i) m->add_task_time(0, kTask, 0, Duration{static_cast<int64_t>(i)});
  stop.store(true, std::memory_order_release);
  finisher.join();
  auto stats = m->finish_slot_processing(0);
  ASSERT_TRUE(stats.ok());
  const auto times = stats->tasks().at(kTask);
  ASSERT_EQ(times.size(), kEntries);
  for (uint64_t i = 0; i < kEntries; ++i) ASSERT_EQ(times[i].duration, Duration{static_cast<int64_t>(i)}) << i;
}

TEST(TimingChannel, FramesEndedWithoutAReplyGetEveryTaskPostedBeforeTheirEnd) {
  // The runtime's way: workers post task times by name id, the thread that
  // completes a frame posts its end and goes on; whoever files later must
  // put each task in its own frame. Two slots, a worker thread per slot
  // posting half of each frame, and the completing thread posting the rest;
  // frames end and restart back to back, so the next frame's tasks are
  // posted while the previous end may still be unfiled.
  constexpr int kFrames = 300;
  constexpr int kPerFrame = 40;
  auto m = TimeBufferManager::new_async(3, 1, false, varek_core::telemetry::TimingOptions{false, 0});
  const uint32_t task = m->name_id("task");
  std::vector<std::thread> slots;
  for (uint64_t slot = 0; slot < 2; ++slot) {
    slots.emplace_back([&, slot] {
      std::atomic<int> go{-1}, done{-1};
      std::thread worker([&] {
        for (int frame = 0; frame < kFrames; ++frame) {
          while (go.load(std::memory_order_acquire) != frame) std::this_thread::yield();
          for (int i = 0; i < kPerFrame / 2; ++i) {
            const uint64_t t = m->task_clock();
            m->record_task(slot, m->sequence(slot), task, slot + 10, t, t);
          }
          done.store(frame, std::memory_order_release);
        }
      });
      for (int frame = 0; frame < kFrames; ++frame) {
        m->frame_started(slot);
        go.store(frame, std::memory_order_release);
        for (int i = 0; i < kPerFrame / 2; ++i) {
          const uint64_t t = m->task_clock();
          m->record_task(slot, m->sequence(slot), task, slot, t, t);
        }
        while (done.load(std::memory_order_acquire) != frame) std::this_thread::yield();
        m->frame_finished(slot);
      }
      worker.join();
    });
  }
  for (auto& t : slots) t.join();
  const auto path = std::filesystem::temp_directory_path() / ("varek_tsan_timing_" + std::to_string(::getpid()) + ".txt");
  m->print_stats("t", path.string(), 0);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  EXPECT_NE(text.find("Frames per Slot: Slot 0: 300, Slot 1: 300\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Task 'task' - Workers: 4, Total Executions: 24000\n"), std::string::npos) << text;
  // Every frame got all its own tasks: 20 per worker value and frame.
  EXPECT_NE(text.find("W-0: 6000 (25.0%)"), std::string::npos) << text;
  EXPECT_NE(text.find("W-11: 6000 (25.0%)"), std::string::npos) << text;
}

}  // namespace
