// LogLimiter: the first warnings one by one, then one line per interval that
// accounts for every event it did not log.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "network/log_limiter.hpp"

using varek_core::LogLimiter;

namespace {

struct FakeClock {
  int64_t now = 0;
  auto fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(LogLimiter, BurstThenOneLinePerIntervalWithTheSuppressedCount) {
  // burst 2, interval 10 ns; each step: clock, expected verdict (-1: not logged).
  struct Step {
    int64_t at;
    int64_t expect;
  };
  const Step steps[] = {
      {0, 0},  {0, 0},            // the burst, logged one by one
      {0, -1},                    // starts the first interval (due at 10)
      {5, -1}, {9, -1},           // inside it
      {10, 3},                    // due: the three events since the burst
      {11, -1}, {19, -1},         // next interval, due at 20
      {1000, 2},                  // long quiet: logged at once, two suppressed
      {1000, -1},
  };
  LogLimiter lim(2, 10);
  FakeClock clock;
  uint64_t logged = 0, suppressed = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.now = steps[i].at;
    auto v = lim.note(clock.fn());
    EXPECT_EQ(v ? static_cast<int64_t>(*v) : -1, steps[i].expect) << "step " << i;
    if (v) {
      ++logged;
      suppressed += *v;
    }
  }
  EXPECT_EQ(lim.total(), std::size(steps));
  EXPECT_EQ(lim.unreported(), 1u);  // the last event waits for the next line
  EXPECT_EQ(logged + suppressed + lim.unreported(), lim.total());
}

TEST(LogLimiter, FloodWritesAboutOneLinePerIntervalAndLosesNoCount) {
  // One million events over ten simulated seconds (one per 10 us).
  LogLimiter lim;  // 5, then one per second
  FakeClock clock;
  uint64_t lines = 0, suppressed = 0;
  int64_t last_summary = 0;  // the first summary comes an interval after the burst
  for (uint64_t i = 0; i < 1'000'000; ++i) {
    clock.now = static_cast<int64_t>(i) * 10'000;
    if (auto v = lim.note(clock.fn())) {
      ++lines;
      suppressed += *v;
      if (lines > LogLimiter::kDefaultBurst) {
        EXPECT_GE(clock.now - last_summary, LogLimiter::kDefaultIntervalNs);
        last_summary = clock.now;
      }
    }
  }
  EXPECT_LE(lines, LogLimiter::kDefaultBurst + 10);
  EXPECT_GE(lines, LogLimiter::kDefaultBurst + 9);
  EXPECT_EQ(lines + suppressed + lim.unreported(), 1'000'000u);
}

TEST(LogLimiter, ConcurrentCallersElectOneLinePerIntervalAndCountExactly) {
  // Real clock, 1 ms interval, four threads hammering one limiter.
  constexpr uint64_t kThreads = 4, kEach = 200'000;
  LogLimiter lim(5, 1'000'000);
  std::atomic<uint64_t> lines{0}, suppressed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kEach; ++i)
        if (auto v = lim.note()) {
          lines.fetch_add(1);
          suppressed.fetch_add(*v);
        }
    });
  for (auto& t : threads) t.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(lim.total(), kThreads * kEach);
  EXPECT_EQ(lines.load() + suppressed.load() + lim.unreported(), kThreads * kEach);
  EXPECT_LE(lines.load(), 5 + static_cast<uint64_t>(ms.count()) + 2);
}
