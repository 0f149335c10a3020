// What timing costs the threads it measures.
//
//   bench_timing [--benchmark_repetitions=R]
//
// TimedStep: one timed step as the engine does it (two clock reads and an
// add_task_time); a finish every 2000 steps files them, so the figure
// includes the filing. ClockRead: one clock read, for comparison.
// TaskClockRead: the task clock's candidates.
#include <benchmark/benchmark.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "telemetry/latency_histogram.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace {

using varek_core::telemetry::elapsed_between;
using varek_core::telemetry::TimeBufferManager;

constexpr int kStepsPerFrame = 2000;

void ClockRead(benchmark::State& state) {
  const bool rdtsc = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(varek_core::telemetry::read_clock(rdtsc));
}
BENCHMARK(ClockRead)->Arg(0)->Arg(1)->ArgName("rdtsc");

// The task clock's candidates, read back to back: 0 = the time-stamp counter
// unfenced (what the engine reads per instance), 1 = LFENCE then RDTSC,
// 2 = RDTSCP (waits for earlier instructions), 3 = clock_gettime(MONOTONIC).
void TaskClockRead(benchmark::State& state) {
  const int64_t kind = state.range(0);
  unsigned aux = 0;
  for (auto _ : state) {
    uint64_t t = 0;
    switch (kind) {
      case 0: t = __rdtsc(); break;
      case 1: _mm_lfence(); t = __rdtsc(); break;
      case 2: t = __rdtscp(&aux); break;
      default: {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        t = static_cast<uint64_t>(ts.tv_nsec);
      }
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(TaskClockRead)->DenseRange(0, 3)->ArgName("kind");

// What every frame pays for the run summary's latency figures, whatever the
// options: one steady-clock read where it ends, which is also where the next
// frame of its slot starts, and one histogram record (slot management does
// exactly this when the slot restarts on the completing thread).
void FrameLatencyBookkeeping(benchmark::State& state) {
  varek_core::telemetry::LatencyHistogram hist;
  const auto now_ns = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  std::atomic<uint64_t> start{now_ns()};
  for (auto _ : state) {
    const uint64_t done = now_ns();
    hist.record(done - start.load(std::memory_order_relaxed));
    start.store(done, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(hist.count());
}
BENCHMARK(FrameLatencyBookkeeping);

void TimedStep(benchmark::State& state) {
  const bool rdtsc = state.range(0) != 0;
  auto m = TimeBufferManager::new_async(2, 1, rdtsc);
  static const std::string kNames[4] = {"node_a", "node_b", "Preparation", "node_with_a_longer_name"};
  int step = 0;
  m->start_slot_processing(0);
  for (auto _ : state) {
    const auto t0 = m->now();
    m->add_task_time(0, kNames[step & 3], 1, elapsed_between(t0, m->now()));
    if (++step == kStepsPerFrame) {
      step = 0;
      benchmark::DoNotOptimize(m->finish_slot_processing(0));
      m->start_slot_processing(0);
    }
  }
}
BENCHMARK(TimedStep)->Arg(0)->Arg(1)->ArgName("rdtsc");

// The same steps with the frames finished by another thread, as the engine
// does: the filing reads what this thread wrote from the other core.
void TimedStepFinishedElsewhere(benchmark::State& state) {
  auto m = TimeBufferManager::new_async(2, 1, false);
  static const std::string kNames[4] = {"node_a", "node_b", "Preparation", "node_with_a_longer_name"};
  std::atomic<uint64_t> produced{0};
  std::atomic<bool> stop{false};
  m->start_slot_processing(0);
  std::thread finisher([&] {
    uint64_t seen = 0;
    while (!stop.load(std::memory_order_acquire)) {
      // Polls rarely: a poll per step would measure the bouncing of `produced`.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const uint64_t p = produced.load(std::memory_order_acquire);
      if (p - seen < kStepsPerFrame) continue;
      seen = p;
      benchmark::DoNotOptimize(m->finish_slot_processing(0));
      m->start_slot_processing(0);
    }
  });
  uint64_t step = 0;
  for (auto _ : state) {
    const auto t0 = m->now();
    m->add_task_time(0, kNames[step & 3], 1, elapsed_between(t0, m->now()));
    produced.store(++step, std::memory_order_release);
  }
  stop.store(true, std::memory_order_release);
  finisher.join();
}
BENCHMARK(TimedStepFinishedElsewhere)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
