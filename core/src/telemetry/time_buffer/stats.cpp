// Statistics printout of the timing buffer.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/stdout_status.hpp"
#include "telemetry/time_buffer/buffer.hpp"
#include "telemetry/time_buffer/format.hpp"

namespace varek_core::telemetry {

namespace {

constexpr std::string_view kStars = "****************";

Duration add_checked(Duration a, Duration b) {
  int64_t r;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) fatal("overflow when adding durations");
  return Duration{r};
}

Duration sum(const std::vector<Duration>& xs) {
  int64_t r = 0;
  for (Duration x : xs) {
    if (__builtin_add_overflow(r, x.count(), &r)) fatal("overflow in iter::sum over durations");
  }
  return Duration{r};
}

Duration div(Duration d, uint64_t n) {
  if (n == 0) fatal("attempt to divide by zero");
  return Duration{static_cast<int64_t>(static_cast<uint64_t>(d.count()) / n)};
}

struct Spread {
  Duration total{0}, avg{0}, std{0}, min{0}, max{0};
};

// Population standard deviation around the truncated average.
Spread spread(const std::vector<Duration>& xs) {
  Spread s;
  if (xs.empty()) return s;
  s.total = sum(xs);
  s.avg = div(s.total, xs.size());
  double acc = 0;
  for (Duration x : xs) {
    const double diff = static_cast<double>(x.count()) - static_cast<double>(s.avg.count());
    acc += diff * diff;
  }
  const double sd = std::sqrt(acc / static_cast<double>(xs.size()));
  s.std = sd >= static_cast<double>(std::numeric_limits<int64_t>::max())
              ? Duration::max()
              : Duration{static_cast<int64_t>(sd)};
  s.min = *std::min_element(xs.begin(), xs.end());
  s.max = *std::max_element(xs.begin(), xs.end());
  return s;
}

std::string d4(Duration d) { return format_duration(d); }

struct TaskAgg {
  std::vector<Duration> durations;
  std::map<uint64_t, std::pair<uint64_t, Duration>> per_worker;  // count, total
};

}  // namespace

std::string TimeBuffer::stats_text(std::string_view title, uint64_t exclude_frames) const {
  const size_t n_slots = slot_count_;
  const size_t w = worker_slot_count();
  const std::vector<const SlotStats*> frames = frame_sequence();
  const uint64_t f = frames.size();
  const uint64_t e = std::min<uint64_t>(exclude_frames, f);
  const uint64_t steady_n = f - e;

  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  line(fmt::format("Time Statistics for {}", title));
  line(fmt::format("Total Slots: {}", n_slots));
  line(fmt::format("Timing Method: {}", use_rdtsc_ ? "RDTSC" : "Instant"));
  line(fmt::format("Worker Slots: 0..{}, System Thread Slots: {}..{}", w, w, n_slots));
  line(kStars);
  line("Aggregated Statistics (All Slots):");
  line(fmt::format("  Total Frames Processed: {}", f));
  std::string per_slot = "  Frames per Slot: ";
  for (size_t s = 0; s < w; ++s) {
    if (s > 0) per_slot += ", ";
    per_slot += fmt::format("Slot {}: {}", s, history_[s].size());
  }
  line(per_slot);

  std::map<std::string_view, TaskAgg> tasks;  // ascending byte order of names
  if (f > 0) {
    if (e > 0) line(fmt::format("  Excluded Frames (warm-up): {} (Steady-state: {} frames)", e, steady_n));
    std::vector<Duration> all_totals, steady_totals;
    Duration compute{0};
    for (uint64_t i = 0; i < f; ++i) {
      all_totals.push_back(frames[i]->total);
      if (i < e) continue;
      steady_totals.push_back(frames[i]->total);
      for (const auto& [name, entries] : frames[i]->tasks()) {
        TaskAgg& agg = tasks[name];
        for (const TaskTime& t : entries) {
          agg.durations.push_back(t.duration);
          auto& [count, total] = agg.per_worker[t.worker];
          ++count;
          total = add_checked(total, t.duration);
          compute = add_checked(compute, t.duration);
        }
      }
    }
    line(fmt::format("  Total Runtime: {}", d4(sum(all_totals))));
    const Spread steady = spread(steady_totals);
    line(fmt::format("  Avg Time Per Frame: {} (std: {})", d4(steady.avg), d4(steady.std)));
    const Spread minmax = steady_n > 0 ? steady : spread(all_totals);
    line(fmt::format("  Min/Max Per Frame: {} / {}", d4(minmax.min), d4(minmax.max)));
    line(fmt::format("  Total Compute Time: {}", d4(compute)));
    line(fmt::format("  Avg Compute Time Per Frame: {}", d4(div(compute, steady_n > 0 ? steady_n : f))));
  }

  line(kStars);
  line("Per-Task Analysis (Aggregated):");
  for (const auto& [name, agg] : tasks) {
    if (agg.durations.empty()) continue;
    const Spread s = spread(agg.durations);
    const uint64_t n = agg.durations.size();
    line(fmt::format("  {}", kStars));
    line(fmt::format("  Task '{}' - Workers: {}, Total Executions: {}", name, agg.per_worker.size(), n));
    line(fmt::format("    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}",
                     d4(div(s.total, steady_n)), d4(s.avg), d4(s.std), d4(s.min), d4(s.max), d4(s.total)));
    std::string summary = "    Worker Summary: ";
    bool first = true;
    for (const auto& [worker, ct] : agg.per_worker) {
      if (!first) summary += ", ";
      first = false;
      const std::string label = worker == kRuntimeWorker ? std::string("runtime") : fmt::format("W-{}", worker);
      const double pct = static_cast<double>(ct.first) / static_cast<double>(n) * 100.0;
      summary += fmt::format("{}: {} ({:.1f}%) - {}", label, ct.first, pct, d4(ct.second));
    }
    line(summary);
  }

  // System slots: every frame counts, nothing is excluded.
  std::vector<std::map<std::string_view, std::vector<Duration>>> system(n_slots - w);
  bool any_system = false;
  for (size_t s = w; s < n_slots; ++s) {
    auto& names = system[s - w];
    for (const SlotStats& st : history_[s]) {
      for (const auto& [name, entries] : st.tasks()) {
        for (const TaskTime& t : entries) names[name].push_back(t.duration);
      }
    }
    std::erase_if(names, [](const auto& kvp) { return kvp.second.empty(); });
    any_system = any_system || !names.empty();
  }
  if (any_system) {
    line(kStars);
    line(fmt::format("System Thread Tasks (Slots {}..{}):", w, n_slots));
    for (size_t s = w; s < n_slots; ++s) {
      const auto& names = system[s - w];
      if (names.empty()) continue;
      line(fmt::format("  Resolution Thread {} (Slot {}):", s - w, s));
      for (const auto& [name, ds] : names) {
        const Spread sp = spread(ds);
        line(fmt::format("    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}", name,
                         ds.size(), d4(sp.avg), d4(sp.std), d4(sp.min), d4(sp.max), d4(sp.total)));
      }
    }
  }
  return out;
}

void TimeBuffer::print_stats(std::string_view title, const std::optional<std::string>& path,
                             uint64_t exclude_frames) const {
  const std::string text = stats_text(title, exclude_frames);
  if (!path) {
    logging::flush();  // after the log lines emitted so far
    (void)write_stdout(text);  // a failure is noted for the end of the run
    return;
  }
  std::FILE* f = std::fopen(path->c_str(), "wb");
  if (f == nullptr) fatal("Unable to write file");
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) fatal("Unable to write file");
}

}  // namespace varek_core::telemetry
