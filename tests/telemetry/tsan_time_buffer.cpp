// Timing collector under concurrent producers and finishers: frame drivers
// on two slots plus a free-running producer on a third.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
