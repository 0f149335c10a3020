// Statistics printout of the timing buffer.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "telemetry/time_buffer/summary.hpp"

namespace varek_core::telemetry {

namespace {

constexpr std::string_view kStars = "****************";
// Widened to 128 bits so that a sum can be compared in full before it is narrowed.
constexpr u128 kMaxNs = static_cast<u128>(std::numeric_limits<int64_t>::max());

// A sum as a duration; past the largest duration it is fatal with `what`.
Duration checked(u128 ns, const char* what) {
  if (ns > kMaxNs) fatal(what);
  return Duration{static_cast<int64_t>(ns)};
}

// Truncates: 10 ns over 3 gives 3 ns. The count passes through an unsigned type, so d must not be
// negative. A zero divisor is fatal, which obliges callers to rule it out or pick another divisor.
Duration div(Duration d, uint64_t n) {
  if (n == 0) fatal("attempt to divide by zero");
  return Duration{static_cast<int64_t>(static_cast<uint64_t>(d.count()) / n)};
}

struct Figures {
  Duration total{0}, avg{0}, std{0}, min{0}, max{0};
};

// Total, truncated average, population standard deviation around that
// average (whole nanoseconds, saturating), minimum and maximum.
Figures figures(const Spread& s) {
  Figures f;
  // No samples means all zeros; returning here also avoids the fatal division below.
  if (s.n == 0) return f;
  f.total = checked(s.sum, "overflow in iter::sum over durations");
  f.avg = div(f.total, s.n);
  // Samples of 1 and 4 ns have the truncated average 2, squared deviations 1 + 4 = 5, and a
  // deviation of sqrt(2.5), about 1.58, stored as 1 ns.
  const double sd =
      std::sqrt(static_cast<double>(s.squared_deviation(static_cast<uint64_t>(f.avg.count()))) / static_cast<double>(s.n));
  // As a double the limit rounds up to 2^63, one more than int64_t can hold, so the test needs >=
  // to keep that value away from the cast.
  f.std = sd >= static_cast<double>(std::numeric_limits<int64_t>::max()) ? Duration::max()
                                                                          : Duration{static_cast<int64_t>(sd)};
  f.min = Duration{static_cast<int64_t>(s.min)};
  f.max = Duration{static_cast<int64_t>(s.max)};
  return f;
}

std::string d4(Duration d) { return format_duration(d); }

// The fatal message followed by the path and the system's reason.
[[noreturn]] void unable_to_write(const std::string& path, int err) {
  // A failed write may leave errno at 0, which would print as no error; EIO stands in for it.
  fatalf("Unable to write file: '{}': {}", path, std::strerror(err != 0 ? err : EIO));
}

// Name ids in ascending byte order of their names.
std::vector<uint32_t> by_name(const TimingSummary& s, std::vector<uint32_t> ids) {
  // Sorts its own copy, so the caller's list keeps its order.
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return s.name(a) < s.name(b); });
  return ids;
}

}  // namespace

// Builds the whole printout in memory: header, aggregate figures, one block per task, then the
// system slots. Durations that do not fit are fatal, so a text that is returned is complete.
std::string stats_text(TimingSummary& s, std::string_view title) {
  s.settle();
  const size_t n_slots = s.slot_count();
  const size_t w = s.worker_slot_count();
  const uint64_t f = s.frame_count();
  const uint64_t e = s.excluded();
  const uint64_t steady_n = f - e;

  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Time Statistics for {}", title));
  line(fmt::format("Total Slots: {}", n_slots));
  line(fmt::format("Timing Method: {}", s.use_rdtsc() ? "RDTSC" : "Instant"));
  line(fmt::format("Worker Slots: 0..{}, System Thread Slots: {}..{}", w, w, n_slots));
  line(kStars);
  line("Aggregated Statistics (All Slots):");
  line(fmt::format("  Total Frames Processed: {}", f));
  std::string per_slot = "  Frames per Slot: ";
  for (size_t slot = 0; slot < w; ++slot) {
    if (slot > 0) per_slot += ", ";
    per_slot += fmt::format("Slot {}: {}", slot, s.frames_of_slot(slot));
  }
  line(per_slot);

  std::vector<uint32_t> names;
  // Feeds both the compute total and the task blocks. Ids without samples are dropped, so the
  // execution count that later serves as a divisor is at least 1.
  for (uint32_t id = 0; id < s.tasks().size(); ++id)
    if (s.tasks()[id] && s.tasks()[id]->spread.n != 0) names.push_back(id);
  if (f > 0) {
    if (e > 0) line(fmt::format("  Excluded Frames (warm-up): {} (Steady-state: {} frames)", e, steady_n));
    u128 compute_ns = 0;
    // Added up in 128 bits and checked once afterwards, rather than at each step.
    for (uint32_t id : names) compute_ns += s.tasks()[id]->spread.sum;
    const Duration compute = checked(compute_ns, "overflow when adding durations");
    // Counts the excluded warm-up frames too, whereas the averages on the next line cover steady
    // frames only.
    line(fmt::format("  Total Runtime: {}", d4(checked(s.all_totals().sum, "overflow in iter::sum over durations"))));
    const Figures steady = figures(s.steady_totals());
    line(fmt::format("  Avg Time Per Frame: {} (std: {})", d4(steady.avg), d4(steady.std)));
    // When the exclusion covers every frame, minimum and maximum fall back to all frames instead
    // of printing zeros.
    const Figures minmax = steady_n > 0 ? steady : figures(s.all_totals());
    line(fmt::format("  Min/Max Per Frame: {} / {}", d4(minmax.min), d4(minmax.max)));
    line(fmt::format("  Total Compute Time: {}", d4(compute)));
    // The fallback to f, which is above zero in this block, avoids the fatal division when no
    // steady frame is left.
    line(fmt::format("  Avg Compute Time Per Frame: {}", d4(div(compute, steady_n > 0 ? steady_n : f))));
  }

  line(kStars);
  line("Per-Task Analysis (Aggregated):");
  for (uint32_t id : by_name(s, names)) {
    const TaskFigures& t = *s.tasks()[id];
    const Figures fig = figures(t.spread);
    const uint64_t n = t.spread.n;
    line(fmt::format("  {}", kStars));
    line(fmt::format("  Task '{}' - Workers: {}, Total Executions: {}", s.name(id), t.workers.size(), n));
    // A task run 20 times over 10 steady frames for 400 ns in total shows 40 ns per frame and 20
    // ns per task. The per-frame division is fatal for zero steady frames, so it relies on tasks
    // having samples only when such frames exist.
    line(fmt::format("    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}",
                     d4(div(fig.total, steady_n)), d4(fig.avg), d4(fig.std), d4(fig.min), d4(fig.max),
                     d4(fig.total)));
    std::string summary = "    Worker Summary: ";
    bool first = true;
    for (const WorkerShare& ws : t.workers) {
      if (!first) summary += ", ";
      first = false;
      const std::string label = ws.worker == kRuntimeWorker ? std::string("runtime") : fmt::format("W-{}", ws.worker);
      // The percentage is a share of executions, not of time: 3 of 12 runs print as 25.0%, however
      // long they took.
      const double pct = static_cast<double>(ws.count) / static_cast<double>(n) * 100.0;
      summary += fmt::format("{}: {} ({:.1f}%) - {}", label, ws.count, pct,
                             d4(checked(ws.total, "overflow when adding durations")));
    }
    line(summary);
  }

  // System slots: every frame counts, nothing is excluded.
  bool any_system = false;
  // Looks ahead so that the section heading appears only if some system slot has tasks.
  for (const auto& names_of_slot : s.system()) any_system = any_system || !names_of_slot.empty();
  if (any_system) {
    line(kStars);
    line(fmt::format("System Thread Tasks (Slots {}..{}):", w, n_slots));
    for (size_t slot = w; slot < n_slots; ++slot) {
      // System figures are indexed from 0 while slots continue after the workers: with 4 worker
      // slots, slot 5 is entry 1.
      const auto& per_name = s.system()[slot - w];
      if (per_name.empty()) continue;
      line(fmt::format("  Resolution Thread {} (Slot {}):", slot - w, slot));
      std::vector<uint32_t> ids;
      for (const auto& [id, spread] : per_name) ids.push_back(id);
      for (uint32_t id : by_name(s, ids)) {
        const Spread& sp = per_name.at(id);
        const Figures fig = figures(sp);
        line(fmt::format("    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}", s.name(id),
                         sp.n, d4(fig.avg), d4(fig.std), d4(fig.min), d4(fig.max), d4(fig.total)));
      }
    }
  }
  return out;
}

// Replays the stored history into a new summary on each call and leaves the buffer unchanged.
// Worker frames go in as individual task entries, system frames as one Spread per name.
TimingSummary TimeBuffer::summarize(uint64_t exclude_frames) const {
  TimingSummary s(slot_count_, system_slot_count_, use_rdtsc_, exclude_frames);
  std::vector<FrameEntry> entries;
  const size_t w = worker_slot_count();
  // Slot by slot, in completion order: the sequence itself, so every frame's
  // warm-up status is decided as it is added.
  for (size_t slot = 0; slot < slot_count_; ++slot) {
    for (const SlotStats& st : history_[slot]) {
      if (slot < w) {
        // The vector is reused from frame to frame, so the previous frame's entries must go first.
        entries.clear();
        for (const auto& [name, times] : st.tasks()) {
          const uint32_t id = s.intern(name);
          for (const TaskTime& t : times) entries.push_back(FrameEntry{id, t.worker, clamp_ns(t.duration)});
        }
        s.add_frame(slot, clamp_ns(st.total), entries);
      } else {
        std::vector<std::pair<uint32_t, Spread>> per_name;
        for (const auto& [name, times] : st.tasks()) {
          Spread sp;
          // Reduces the samples of one name to a Spread here, since system slots are reported
          // without a worker breakdown.
          for (const TaskTime& t : times) sp.add(clamp_ns(t.duration));
          per_name.emplace_back(s.intern(name), sp);
        }
        s.add_system_frame(slot, per_name);
      }
    }
  }
  s.settle();
  return s;
}

std::string TimeBuffer::stats_text(std::string_view title, uint64_t exclude_frames) const {
  TimingSummary s = summarize(exclude_frames);
  return telemetry::stats_text(s, title);
}

void write_stats_text(const std::string& text, const std::optional<std::string>& path) {
  if (!path) {
    logging::flush();  // after the log lines emitted so far
    (void)write_stdout(text);  // a failure is noted for the end of the run
    return;
  }
  std::FILE* f = std::fopen(path->c_str(), "wb");
  // A file that cannot be written ends the run here, as does a failed write below.
  if (f == nullptr) unable_to_write(*path, errno);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  // fclose stands first in the condition so that the file is closed even after a short write. Its
  // own failure counts as well, since buffered text may be lost at that point.
  if (std::fclose(f) != 0 || !ok) unable_to_write(*path, ok ? errno : write_errno);
}

void TimeBuffer::print_stats(std::string_view title, const std::optional<std::string>& path,
                             uint64_t exclude_frames) const {
  // The text is finished before the file is opened, so a fatal overflow while formatting does not
  // empty an existing file.
  write_stats_text(stats_text(title, exclude_frames), path);
}

}  // namespace varek_core::telemetry
