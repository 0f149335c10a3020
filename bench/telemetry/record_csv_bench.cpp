// How fast the scheduler records become a CSV file (--record writes every
// row once, after the run).
//
//   bench_record_csv [--benchmark_repetitions=R]
//
// WriteCsv: AsyncRecorder::write_to_csv of 1 M rows from 2 threads over 4
// slots, the rows' values of the size a real run has (times ~10^10 ns, job
// numbers of the scheduler and of inline work), to a file in the temporary
// directory; rows/s is items_per_second. FmtPeer: the same rows formatted
// with fmt::format_to into a buffer written in the same pieces, the common
// way to write such a file, side by side. Submit: what recording one row
// costs the producing thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/async_recorder.hpp"

namespace {

using varek_core::AsyncRecorder;
using varek_core::Record;

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kThreads = 2;

Record row(uint64_t t, uint64_t i) {
  const uint64_t start = 12'000'000'000ull + i * 1'700 + t * 31;
  const bool inline_work = i % 2 == 0;
  return Record{i % 4,
                inline_work ? varek_core::kInlineJobBase + i : i * kThreads + t,
                start,
                start + 250 + i % 97,
                2 + t,
                static_cast<uint16_t>(inline_work ? i % 7 : 65535 - 3 * (i % 7)),
                i % 64};
}

std::string out_path() { return (std::filesystem::temp_directory_path() / "varek_bench_records.csv").string(); }

std::shared_ptr<AsyncRecorder> filled() {
  auto rec = AsyncRecorder::create(kThreads, 100);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      varek_core::set_worker_recorder(rec, t);
      for (uint64_t i = 0; i < kRows / kThreads; ++i) varek_core::submit_record(row(t, i));
      varek_core::clear_worker_recorder();
    });
  for (auto& th : threads) th.join();
  return rec;
}

void WriteCsv(benchmark::State& state) {
  const std::string path = out_path();
  for (auto _ : state) {
    state.PauseTiming();
    auto rec = filled();
    state.ResumeTiming();
    if (!rec->write_to_csv(path).ok()) state.SkipWithError("write failed");
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(WriteCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

void FmtPeer(benchmark::State& state) {
  const std::string path = out_path();
  std::vector<Record> rows;
  rows.reserve(kRows);
  for (uint64_t t = 0; t < kThreads; ++t)
    for (uint64_t i = 0; i < kRows / kThreads; ++i) rows.push_back(row(t, i));
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "slot,job_id,start_ns,end_ns,worker,task_id,index\n");
    for (const Record& r : rows) {
      fmt::format_to(std::back_inserter(buf), "{},{},{},{},{},{},{}\n", r.slot, r.job_id,
                     static_cast<uint64_t>(r.start_ns), static_cast<uint64_t>(r.end_ns), r.worker, r.task_id,
                     r.index);
      if (buf.size() >= (size_t{1} << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
      }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(FmtPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void Submit(benchmark::State& state) {
  auto rec = AsyncRecorder::create(1, 100);
  varek_core::set_worker_recorder(rec, 0);
  uint64_t i = 0;
  for (auto _ : state) varek_core::submit_record(row(0, i++));
  varek_core::clear_worker_recorder();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Submit);

}  // namespace

BENCHMARK_MAIN();
