#pragma once
// TimeBuffer: per-slot frame and task timing bookkeeping.
//
// Owned by the timing thread of TimeBufferManager; the manager hands it to the
// statistics printout and the JSON report under its lock. Not thread-safe on
// its own.
//
// Slots 0 .. N-T-1 time the runtime's frames; slots N-T .. N-1 belong to the
// resolution threads (system slots).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/time_buffer/name_table.hpp"
#include "telemetry/time_buffer/summary.hpp"
#include "telemetry/time_buffer/task_times.hpp"

namespace varek_core::telemetry {

// Worker value of the runtime's own steps ("Preparation", "Slot Check", ...).
inline constexpr uint64_t kRuntimeWorker = ~uint64_t{0};
// The nanoseconds field of a tick-count TimeValue.
inline constexpr uint32_t kTickNanos = ~uint32_t{0};

// A clock reading: monotonic (seconds, nanoseconds < 1e9) or a time-stamp
// counter tick count with nanos == kTickNanos.
struct TimeValue {
  uint64_t value = 0;
  uint32_t nanos = 0;

  bool is_ticks() const { return nanos == kTickNanos; }
  static TimeValue ticks(uint64_t t) { return {t, kTickNanos}; }
  static TimeValue monotonic(uint64_t secs, uint32_t ns) { return {secs, ns}; }
};

// One finished frame of one slot. The task times are immutable once the
// frame is finished and shared with the history, so handing a SlotStats to
// the finishing thread copies (and later frees) nothing on that thread.
struct SlotStats {
  uint64_t slot = 0;
  uint64_t sequence = 0;  // frames this slot finished before this one
  std::shared_ptr<const TaskTimes> task_times;
  Duration total{0};

  const TaskTimes& tasks() const {
    static const TaskTimes kNone;
    return task_times ? *task_times : kNone;
  }
};

// Whole nanoseconds of a duration, negative ones as 0 (as they print).
inline uint64_t clamp_ns(Duration d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

// (node name, names of its successor nodes), in the graph's node order.
using ReportEdges = std::vector<std::pair<std::string, std::vector<std::string>>>;

class TimeBuffer {
 public:
  TimeBuffer(size_t slots, size_t system_slots, bool use_rdtsc);

  size_t slot_count() const { return slot_count_; }
  size_t system_slot_count() const { return system_slot_count_; }
  size_t worker_slot_count() const { return slot_count_ > system_slot_count_ ? slot_count_ - system_slot_count_ : 0; }
  bool use_rdtsc() const { return use_rdtsc_; }
  const std::vector<std::vector<SlotStats>>& history() const { return history_; }

  // Fatal "Slot ID {} out of bounds (max: {})" for slot >= N.
  void start_slot_processing_with_time(uint64_t slot, TimeValue start);
  void add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration);
  // The same with the name interned beforehand through names().
  void add_task_time_id(uint64_t slot, uint32_t name, uint64_t worker, Duration duration);
  NameTable& names() { return names_; }
  // The timing thread hands over prepared arena memory between frames.
  FrameArena& arena() { return arena_; }
  // Closes the slot's frame; fatal when it was not started or clocks mix.
  SlotStats finish_slot_processing_with_time(uint64_t slot, TimeValue end);

  // Statistics printout: to `path` (created or truncated; fatal "Unable to
  // write file" on failure) or to standard output.
  void print_stats(std::string_view title, const std::optional<std::string>& path, uint64_t exclude_frames) const;
  // The printout's text.
  std::string stats_text(std::string_view title, uint64_t exclude_frames) const;

  // JSON performance report. Never fails the run: outcomes are logged.
  void write_json_report(const ReportEdges& edges, const std::string& path, uint64_t exclude_frames) const;

  // The worker-slot frames, slot by slot, each in completion order.
  std::vector<const SlotStats*> frame_sequence() const;

  // The history aggregated, the first `exclude_frames` frames of the
  // sequence as warm-up (settled: every frame decided).
  TimingSummary summarize(uint64_t exclude_frames) const;

 private:
  void check_slot(uint64_t slot) const;

  std::vector<std::optional<TimeValue>> slot_starts_;
  NameTable names_;
  std::vector<std::vector<NamedTaskTime>> current_;
  std::vector<uint32_t> group_scratch_;
  FrameArena arena_;
  std::vector<std::vector<SlotStats>> history_;
  size_t slot_count_;
  size_t system_slot_count_;
  bool use_rdtsc_;
};

// The statistics printout of a summary (settles it first).
std::string stats_text(TimingSummary& summary, std::string_view title);
// The printout to `path` (created or truncated; on failure fatal "Unable to
// write file" with the path and the system's reason) or to standard output.
void write_stats_text(const std::string& text, const std::optional<std::string>& path);

}  // namespace varek_core::telemetry
