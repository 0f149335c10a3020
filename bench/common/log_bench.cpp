// What one log event costs the thread that emits it.
//
//   bench_log [--benchmark_repetitions=R --benchmark_report_aggregates_only=true]
//
// The same event (a message and five numbers) through:
//   Numbers      logging::emit_numbers (nothing rendered on the caller)
//   Fields       logging::emit with kv fields (rendered on the caller)
//   SpdlogAsync  spdlog async logger: queue of 8192, one worker, block on overflow
//   SpdlogSync   spdlog synchronous logger, for reference
// Every logger writes to /dev/null: standard output is pointed there before
// install(); the results go to the original standard output.
//
// Steady: events back to back; every 4096 events the loggers' queues are
// drained with the timer paused, so the figure is the emitting side without
// waiting for a writer that fell behind.
// Occasional: one event every ~50 µs (a frame completion at ~20 k frames/s),
// only the call timed; the writer is idle when the event arrives. "None" times
// an empty call: the cost of the two clock reads around it.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <ostream>
#include <string_view>
#include <thread>

#include "common/log.hpp"

namespace {

namespace logging = varek_core::logging;
using logging::kv;
using logging::Level;

constexpr std::string_view kLogTarget = "varek_core::bench";
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::logger> g_spdlog_async;
std::shared_ptr<spdlog::logger> g_spdlog_sync;

void make_spdlog_loggers() {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  g_pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  g_spdlog_async = std::make_shared<spdlog::async_logger>("bench_async", sink, g_pool,
                                                          spdlog::async_overflow_policy::block);
  g_spdlog_sync = std::make_shared<spdlog::logger>("bench_sync", sink);
  for (auto* l : {&g_spdlog_async, &g_spdlog_sync}) {
    (*l)->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    (*l)->set_level(spdlog::level::info);
  }
}

// One event; `i` varies the numbers.
struct Numbers {
  static void emit(uint64_t i) {
    logging::emit_numbers(Level::Info, kLogTarget, "frame done",
                          {{"slot", i & 63}, {"frame", i}, {"tasks", 1000}, {"latency_us", i % 977}, {"worker", i & 1}});
  }
  static void drain() { logging::flush(); }
};

struct Fields {
  static void emit(uint64_t i) {
    logging::emit(Level::Info, kLogTarget, "frame done",
                  {kv("slot", i & 63), kv("frame", i), kv("tasks", 1000), kv("latency_us", i % 977), kv("worker", i & 1)});
  }
  static void drain() { logging::flush(); }
};

struct SpdlogAsync {
  static void emit(uint64_t i) {
    g_spdlog_async->info("frame done slot={} frame={} tasks={} latency_us={} worker={}", i & 63, i, 1000, i % 977,
                         i & 1);
  }
  static void drain() {
    while (g_pool->queue_size() > 0) std::this_thread::yield();
  }
};

struct SpdlogSync {
  static void emit(uint64_t i) {
    g_spdlog_sync->info("frame done slot={} frame={} tasks={} latency_us={} worker={}", i & 63, i, 1000, i % 977,
                        i & 1);
  }
  static void drain() {}
};

struct None {
  static void emit(uint64_t i) { benchmark::DoNotOptimize(i); }
  static void drain() {}
};

constexpr uint64_t kDrainEvery = 4096;

template <class L>
void Steady(benchmark::State& state) {
  L::drain();
  uint64_t i = 0;
  for (auto _ : state) {
    L::emit(i);
    if (++i % kDrainEvery == 0) {
      state.PauseTiming();
      L::drain();
      state.ResumeTiming();
    }
  }
  L::drain();
}

template <class L>
void Occasional(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  L::drain();
  uint64_t i = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto t0 = Clock::now();
    L::emit(i++);
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  L::drain();
}

BENCHMARK_TEMPLATE(Steady, Numbers);
BENCHMARK_TEMPLATE(Steady, Fields);
BENCHMARK_TEMPLATE(Steady, SpdlogAsync);
BENCHMARK_TEMPLATE(Steady, SpdlogSync);
// A fixed count: the timed part is so short that the library would otherwise
// sleep through millions of iterations to gather its minimum time.
constexpr int64_t kOccasionalEvents = 20000;  // about 1.5 s each
BENCHMARK_TEMPLATE(Occasional, None)->UseManualTime()->Iterations(kOccasionalEvents);
BENCHMARK_TEMPLATE(Occasional, Numbers)->UseManualTime()->Iterations(kOccasionalEvents);
BENCHMARK_TEMPLATE(Occasional, Fields)->UseManualTime()->Iterations(kOccasionalEvents);
BENCHMARK_TEMPLATE(Occasional, SpdlogAsync)->UseManualTime()->Iterations(kOccasionalEvents);
BENCHMARK_TEMPLATE(Occasional, SpdlogSync)->UseManualTime()->Iterations(kOccasionalEvents);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The results keep the original standard output; the log lines go to /dev/null.
  std::fflush(stdout);
  __gnu_cxx::stdio_filebuf<char> results_buf(::dup(STDOUT_FILENO), std::ios::out);
  std::ostream results(&results_buf);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  logging::install(logging::Filter::single(Level::Info), false);
  make_spdlog_loggers();

  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&results);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  results.flush();
  logging::flush();
  spdlog::shutdown();
  return 0;
}
