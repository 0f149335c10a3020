/*
 * Measures the engine by building a fresh runtime for each run and timing its run_impl call alone.
 * A run goes from graph text through loading, scheduler creation and compilation to a built
 * runtime, whose latency histogram supplies the percentiles. run_engine does this twice, with and
 * without the measured frames, and subtracts. A failed load, build or run ends the process, so
 * callers get figures only from completed runs.
 */
#include "engine_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "graph/graph_gen.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/latency_histogram.hpp"

namespace varek_bench {

using varek_core::telemetry::LatencyHistogram;

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// An even count averages the two middle values: 4, 1, 3, 2 gives 2.5. Empty input gives 0, which
// the table code relies on because it takes medians even of columns it prints as a dash.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(const std::vector<double>& sorted, double q) {
  // Adding 0.999999 before truncation rounds up: 5 samples at 0.50 give 3.499999, hence rank 3.
  // The samples must be ascending and not empty.
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

varek_core::GraphSpec load(const std::string& json) {
  auto spec = varek_core::graph_gen::from_json_str(json, 1);
  if (!spec.ok()) {
    std::fprintf(stderr, "load failed: %s\n", spec.error().c_str());
    std::exit(1);
  }
  return std::move(spec.value());
}

namespace {
// Read each time a runtime is built, so a change affects later runs only.
bool FRAME_PROGRAM = true;
}  // namespace

void set_frame_program(bool on) { FRAME_PROGRAM = on; }

EngineRun run_engine_once(const std::string& json, uint64_t frames, uint64_t slots, uint8_t kind, bool inline_cont,
                          bool timing) {
  varek_core::GraphSpec spec = load(json);
  varek_core::SchedulerConfig sc;
  sc.epoch = Clock::now();
  sc.core_offset = 0;
  sc.workers = 1;
  sc.system_threads = 1;
  sc.kind = kind;
  auto sched = varek_core::create_scheduler(sc);
  varek_core::VarekRtBuilder b;
  b.config.slots = slots;
  b.config.max_frames = frames;
  b.config.system_threads = 1;
  b.config.workers = 1;
  b.config.inline_continuation = inline_cont;
  b.scheduler = sched;
  b.start = sc.epoch;
  b.timing = timing;
  b.frame_program = FRAME_PROGRAM;
  // Reads sched by reference, so compile has to run before the reset below.
  auto group_of = [&](const std::optional<varek_core::WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); };
  b.compiled = std::make_shared<varek_core::GraphCompiled>(varek_core::compile(std::move(spec), group_of));
  sched.reset();
  auto rt = b.build();
  if (!rt.ok()) {
    std::fprintf(stderr, "build failed: %s\n", rt.error().display().c_str());
    std::exit(1);
  }
  // The clock starts after the build, which keeps loading and compiling out of secs.
  const auto t0 = Clock::now();
  auto res = rt.value()->run_impl(std::nullopt);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!res.ok()) {
    std::fprintf(stderr, "run failed: %s\n", res.error().display().c_str());
    std::exit(1);
  }
  const LatencyHistogram& h = rt.value()->frame_latency();
  if (h.count() != frames)
    std::fprintf(stderr, "warning: %llu of %llu frames recorded\n", static_cast<unsigned long long>(h.count()),
                 static_cast<unsigned long long>(frames));
  return {secs, h.percentile_ns(0.50) / 1e3, h.percentile_ns(0.99) / 1e3};
}

EngineFigures run_engine(const std::string& json, uint64_t frames, uint64_t warmup, uint64_t slots, uint8_t kind,
                         bool inline_cont, bool timing) {
  const EngineRun full = run_engine_once(json, frames + warmup, slots, kind, inline_cont, timing);
  const EngineRun warm = run_engine_once(json, warmup, slots, kind, inline_cont, timing);
  // Guard against a warm-up run slower than the full one (a descheduled
  // short run); the whole run is then the better estimate.
  double secs = full.secs - warm.secs;
  // With 2000 frames, 200 warm-up frames and a full run of 0.11 s, this gives 0.1 s, or 50 µs per
  // frame.
  if (secs <= 0) secs = full.secs * static_cast<double>(frames) / static_cast<double>(frames + warmup);
  // Percentiles cannot be subtracted like times, so they come from the full run.
  return {secs / static_cast<double>(frames) * 1e6, static_cast<double>(frames) / secs, full.p50_us, full.p99_us};
}

}  // namespace varek_bench
