#pragma once
// TimingSummary: everything the statistics printout and the JSON report need,
// aggregated as frames finish, so its memory grows with the number of task
// names, workers and slots, not with the number of frames.
//
// Every figure of the printout is a count, a sum, a minimum, a maximum, a
// per-worker count or sum, or a standard deviation; the deviation is exact
// from running sums (Spread). The report's percentiles are exact too: it
// prints them rounded to 10 ns, so counting samples per printed value
// (KeyCounts) finds the same element a sort of all samples would.
//
// Warm-up frames are the first E frames of the slot-ordered sequence (every
// frame of slot 0, then slot 1, ...), so whether a frame of slot s is one of
// them depends on how many frames the slots before s finish in the end. A
// frame that may still turn out to be warm-up is kept apart, whole, until the
// counts decide it; at most E frames per slot are ever held.
//
// Not thread-safe: one owner (the timing thread, or a TimeBuffer rendering its
// history) feeds it and renders it.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varek_core::telemetry {

using u128 = unsigned __int128;

// Running figures of a list of whole-nanosecond durations.
struct Spread {
  uint64_t n = 0;
  u128 sum = 0;
  u128 sum_sq = 0;  // modulo 2^128: the deviation below is exact while Σ(x - avg)² < 2^128
  uint64_t min = ~uint64_t{0};
  uint64_t max = 0;

  void add(uint64_t x) {
    ++n;
    sum += x;
    sum_sq += static_cast<u128>(x) * x;
    if (x < min) min = x;
    if (x > max) max = x;
  }
  void merge(const Spread& o);
  // Σ(x - avg)² with avg = ⌊sum / n⌋: Σx² - 2·avg·Σx + n·avg², exact in
  // modular arithmetic because the true value lies in [0, 2^128).
  u128 squared_deviation(uint64_t avg) const { return sum_sq - 2 * static_cast<u128>(avg) * sum + static_cast<u128>(n) * avg * avg; }
};

// Exact counts of small integer keys: a dense array for the common small
// values, an ordered map for the rare large ones.
class KeyCounts {
 public:
  void add(uint64_t key, uint64_t count = 1) {
    if (key < kInline) [[likely]] {
      inline_[key] += count;
      total_ += count;
      return;
    }
    add_rare(key, count);
  }
  void merge(const KeyCounts& o);
  uint64_t total() const { return total_; }
  // The key of the element at 0-based position `rank` in ascending order.
  uint64_t at_rank(uint64_t rank) const;

 private:
  void add_rare(uint64_t key, uint64_t count);
  // Keys below kInline (durations under 75 ns) are counted in place; most
  // task times of a fast graph land there.
  static constexpr uint64_t kInline = 8;
  static constexpr uint64_t kDense = 256;  // 2.56 µs: past it, keys are rare and counted in the map
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> dense_;  // keys kInline .. kDense - 1, at key - kInline
  // Larger keys: (key, count) sorted by key, 16 bytes a distinct key (a map
  // node costs four times that), with new keys gathered in `pending_` and
  // merged in batches. The batch is held in place, not on the heap: a list
  // per task name, each with a heap batch grown to its full size, was most
  // of a long timed run's growth on a graph of a thousand names. Exact up to kExactKeys distinct keys; outliers of a
  // fast graph, such as preempted tasks, come at ever new keys, so past that
  // the list is folded once into log-linear buckets (bucket_key) and stays
  // bounded by the range of durations, not by their number.
  void merge_pending() const;
  static constexpr size_t kPendingBatch = 32;
  static constexpr size_t kExactKeys = 8192;  // 128 KiB
  mutable std::vector<std::pair<uint64_t, uint64_t>> sparse_;
  mutable std::array<uint64_t, kPendingBatch> pending_;
  mutable uint32_t pending_count_ = 0;
  mutable bool folded_ = false;
  uint64_t total_ = 0;

 public:
  // The folded form of a key: keys below 1024 (10.24 µs) stay exact; larger
  // ones keep their top 10 bits (512 buckets per power of two, 0.2 % wide)
  // and stand for the bucket's middle, so a folded key is within 0.1 % of
  // every key it counts. Monotone.
  static uint64_t bucket_key(uint64_t key);
  // Whether the large keys were folded (percentiles past 10.24 µs then hold
  // to 0.1 %).
  bool folded() const {
    merge_pending();
    return folded_;
  }
};

// The report's key of a duration: the duration in µs rounded to two
// decimals, times 100 (the printed value is key / 100). Monotone in `ns`.
uint64_t computed_report_key(uint64_t ns);
inline constexpr uint64_t kTabledKeys = 1 << 14;
extern const uint16_t* const kReportKeys;  // keys of 0 .. kTabledKeys - 1 ns
inline uint64_t report_key(uint64_t ns) { return ns < kTabledKeys ? kReportKeys[ns] : computed_report_key(ns); }

// One worker value's share of a task name.
struct WorkerShare {
  uint64_t worker = 0;
  uint64_t count = 0;
  u128 total = 0;
};

// Steady-state figures of one task name.
struct TaskFigures {
  Spread spread;
  std::vector<WorkerShare> workers;  // ascending worker value
  KeyCounts keys;                    // report keys of the durations

  void add(uint64_t worker, uint64_t ns) {
    spread.add(ns);
    keys.add(report_key(ns));
    // Most names run on one worker value: check the last one used first.
    if (!workers.empty() && workers[last_].worker == worker) [[likely]] {
      ++workers[last_].count;
      workers[last_].total += ns;
      return;
    }
    add_share(worker, ns);
  }
  void merge(const TaskFigures& o);

 private:
  void add_share(uint64_t worker, uint64_t ns);
  size_t last_ = 0;
};

// One task time of a frame, its name as an id of the summary's name list.
struct FrameEntry {
  uint32_t name = 0;
  uint64_t worker = 0;
  uint64_t ns = 0;
};

class TimingSummary {
 public:
  // `slots` = N (frame slots + system slots), `system_slots` = T, `warm_up`
  // = E: how many frames of the sequence the printout and the report leave
  // out (rendering with another count is not possible once frames are folded).
  TimingSummary(size_t slots, size_t system_slots, bool use_rdtsc, uint64_t warm_up);

  size_t slot_count() const { return slot_count_; }
  size_t system_slot_count() const { return system_slot_count_; }
  size_t worker_slot_count() const { return slot_count_ > system_slot_count_ ? slot_count_ - system_slot_count_ : 0; }
  bool use_rdtsc() const { return use_rdtsc_; }
  uint64_t warm_up() const { return warm_up_; }

  // Task names by id; ids are dense and stable.
  uint32_t intern(std::string_view name);
  std::string_view name(uint32_t id) const { return names_[id]; }
  size_t name_count() const { return names_.size(); }

  // A finished frame of worker slot `slot` (its sequence is the number of
  // frames the slot finished before), with its total and task times.
  void add_frame(uint64_t slot, uint64_t total_ns, std::span<const FrameEntry> entries);
  // A finished frame of a system slot, already aggregated per name.
  void add_system_frame(uint64_t slot, const std::vector<std::pair<uint32_t, Spread>>& per_name);

  // ---- Reading (what the renderers use) ----
  uint64_t frames_of_slot(uint64_t slot) const { return slot < frames_per_slot_.size() ? frames_per_slot_[slot] : 0; }
  uint64_t frame_count() const { return frame_count_; }
  // E' = min(E, F) and the steady-state frame count F - E'.
  uint64_t excluded() const;
  uint64_t steady_count() const { return frame_count_ - excluded(); }

  // Decides the frames still kept apart: everything is final afterwards.
  // Rendering calls it; feeding more frames afterwards is a caller error.
  void settle();

  const Spread& all_totals() const { return all_totals_; }
  const Spread& steady_totals() const { return steady_totals_; }
  const KeyCounts& steady_latency_keys() const { return steady_latency_keys_; }
  // Steady-state figures by name id (absent: no steady entry).
  const std::vector<std::optional<TaskFigures>>& tasks() const { return tasks_; }
  // System slot s - W: name id -> spread over its finished frames.
  const std::vector<std::map<uint32_t, Spread>>& system() const { return system_; }

 private:
  struct KeptFrame {
    uint64_t sequence = 0;
    uint64_t total_ns = 0;
    std::vector<FrameEntry> entries;
  };
  // Frames of slots before `slot`, as far as counted now.
  uint64_t frames_before(uint64_t slot) const;
  void fold_steady(uint64_t total_ns, std::span<const FrameEntry> entries);
  // Folds or drops every kept frame whose fate the counts now decide.
  void release_decided(bool final);

  size_t slot_count_;
  size_t system_slot_count_;
  bool use_rdtsc_;
  uint64_t warm_up_;

  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> ids_;

  std::vector<uint64_t> frames_per_slot_;
  uint64_t frame_count_ = 0;
  Spread all_totals_;
  Spread steady_totals_;
  KeyCounts steady_latency_keys_;
  std::vector<std::optional<TaskFigures>> tasks_;
  std::vector<std::deque<KeptFrame>> kept_;  // per worker slot, in sequence order
  uint64_t kept_count_ = 0;
  std::vector<std::map<uint32_t, Spread>> system_;
};

}  // namespace varek_core::telemetry
