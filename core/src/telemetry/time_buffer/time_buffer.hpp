#pragma once
// Timing collector of the runtime: frame times per slot and task times.
//
// Callers on hot paths read a clock and write one 16-byte entry into their
// own thread's lane (TimeLane): no lock, no allocation, no write to memory
// another producer writes. Entries carry their slot and the frame's sequence
// number in it (frames the slot finished before), so they find their frame
// whenever they are filed. Filing happens in batches, under the buffer lock,
// on the timing thread (every millisecond, or when a lane fills) or on a
// thread that needs the result now (a finish that returns the frame, the
// printout, the report).
//
// Two ways to keep what is filed:
//  - every frame (TimingOptions::keep_frames, the default): the TimeBuffer
//    keeps each finished frame's task times; finish_slot_processing files
//    everything posted before it and returns the frame.
//  - aggregated (keep_frames false; the runtime's way): frames are folded
//    into a TimingSummary as they finish, so memory stays bounded by task
//    names and slots. A frame's end is posted like any entry
//    (frame_finished) and nobody waits for it: the frame is folded once
//    every entry posted before its end has been filed (see drain()).
//
// Who may call what:
//  - start_slot_processing, add_task_time, finish_slot_processing,
//    frame_started, frame_finished, record_task: any thread, concurrently.
//    A thread's entries keep their order; an entry that happened before a
//    finish (on any thread) belongs to that frame or an earlier one.
//  - print_stats, write_json_report: any thread, after the frames of interest
//    have been finished; they hold the buffer lock for the whole call.
//  - Releasing the last reference stops and joins the timing thread.
//
// Task names passed by text are interned on the calling thread the first
// time a lane meets them (a lane caches names by address), so they must stay
// valid and unchanged until the manager is released. With that contract
// add_task_time does not allocate in steady state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <varek_types/result.hpp>

#include "common/fatal.hpp"
#include "telemetry/time_buffer/buffer.hpp"
#include "telemetry/time_buffer/time_lane.hpp"
#include "telemetry/utils_rdtsc.hpp"

namespace varek_core::telemetry {

// Monotonic clock (CLOCK_MONOTONIC) or the time-stamp counter.
TimeValue read_clock(bool use_rdtsc);

// (later - earlier, 0 if negative) / RDTSC_FREQ_GHZ, saturating.
Duration ticks_to_duration(uint64_t earlier, uint64_t later);

// end - start for two readings of the same clock (0 if negative). Mixing a
// tick count with a monotonic reading is fatal
// ("Cannot mix Instant and Rdtsc timing methods").
Duration elapsed_between(TimeValue start, TimeValue end);

// Whether task durations are measured in time-stamp counter ticks (with
// --use-rdtsc, or whenever the counter runs at a constant rate: one
// instruction instead of a clock call) rather than monotonic nanoseconds.
bool task_clock_ticks(bool use_rdtsc);

struct TimingOptions {
  // Keep every finished frame (the TimeBuffer history) instead of folding
  // frames into a summary.
  bool keep_frames = true;
  // Aggregated: warm-up frames left out of the printout and the report.
  uint64_t warm_up = 0;
};

class TimeBufferManager {
 public:
  // N = slot count (frame slots + system slots), T = system slot count.
  // Starts the timing thread.
  static std::shared_ptr<TimeBufferManager> new_async(size_t slots, size_t system_slots, bool use_rdtsc,
                                                      TimingOptions options = {});

  ~TimeBufferManager();
  TimeBufferManager(const TimeBufferManager&) = delete;
  TimeBufferManager& operator=(const TimeBufferManager&) = delete;

  bool use_rdtsc() const { return use_rdtsc_; }
  TimeValue now() const { return read_clock(use_rdtsc_); }

  // Marks the start of the slot's current frame (reads the clock).
  void start_slot_processing(uint64_t slot);
  // Adds one task duration to the slot's current frame. `name` must outlive
  // the manager (see above). Allocation-free in steady state.
  void add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration);
  // Files every request posted before this call, then closes the slot's
  // current frame.
  varek_types::Result<SlotStats> finish_slot_processing(uint64_t slot);

  // ---- The engine's path: frames end without a reply, tasks by name id ----

  // The id of a task name for record_task (any thread; allocates the first time).
  uint32_t name_id(std::string_view name);
  // The task clock: time-stamp counter ticks when the counter runs at a
  // constant rate (converted to nanoseconds when filed), else monotonic ns.
  uint64_t task_clock() const { return task_ticks_ ? __rdtsc() : monotonic_ns(); }
  // Frames `slot` has finished: the sequence number of its frame in progress.
  uint64_t sequence(uint64_t slot) const { return sequences_[slot].load(std::memory_order_relaxed); }
  // One task of the frame `sequence` of `slot`, from `t0` to `t1` (task clock).
  // `worker`: the worker value (kRuntimeWorker for the runtime's own steps).
  void record_task(uint64_t slot, uint64_t sequence, uint32_t name, uint64_t worker, uint64_t t0, uint64_t t1) {
    const uint64_t d = t1 > t0 ? t1 - t0 : 0;
    post_task(slot, sequence, name, worker, d, task_ticks_);
  }
  // What record_task looks up per entry, looked up once for the task times
  // one thread posts into one frame (a frame program's instances, a bulk
  // task's): valid on the calling thread until the slot's frame ends.
  struct TaskPoster {
    TimeLane* lane = nullptr;  // nullptr: through record_task (the shared lane)
    uint64_t worker = 0;
    uint32_t flags = 0;
    uint16_t slot = 0;
    uint16_t seq = 0;
  };
  TaskPoster task_poster(uint64_t slot, uint64_t worker);
  [[gnu::always_inline]] void record_task(const TaskPoster& p, uint32_t name, uint64_t t0, uint64_t t1) {
    if (p.lane == nullptr) [[unlikely]]
      return record_task(p.slot, p.seq, name, p.worker, t0, t1);
    const uint64_t d = t1 > t0 ? t1 - t0 : 0;
    push(*p.lane, TimeEntry{d, TimeEntry::make_head(TimeEntry::kTask, name, p.flags), p.slot, p.seq});
  }
  // The slot's frame starts (again: the latest start counts) / ends; reads the
  // frame clock. Aggregated mode: the end is posted and not waited for.
  void frame_started(uint64_t slot) { start_slot_processing(slot); }
  void frame_finished(uint64_t slot);

  void print_stats(std::string_view title, const std::optional<std::string>& path, uint64_t exclude_frames);
  void write_json_report(const ReportEdges& edges, const std::string& path, uint64_t exclude_frames);

  // Stops the timing thread after a last drain (idempotent; the destructor
  // calls it). Later requests fail: start/add log a warning, finish returns
  // an error.
  void shutdown();

  // Files what has been posted, then runs fn(const TimeBuffer&) under the
  // buffer lock; false when an earlier holder failed mid-update (the buffer
  // is no longer used).
  template <class Fn>
  bool with_buffer(Fn&& fn);

  struct Impl;

 private:
  explicit TimeBufferManager(bool use_rdtsc);
  bool lock_buffer(const TimeBuffer** out);
  void unlock_buffer();
  static uint64_t monotonic_ns();
  // Writes one task entry into the calling thread's lane.
  void post_task(uint64_t slot, uint64_t sequence, uint32_t name, uint64_t worker, uint64_t value, bool ticks);
  // The calling thread's lane (nullptr: the shared lane, taken under its lock).
  TimeLane* lane();
  TimeLane* register_lane();
  void post_shared(const TimeEntry* entries, size_t n);
  void push(TimeLane& lane, const TimeEntry& e) {
    lane.push(e, [this] { wait_for_room(); }, [this] { nudge(); });
  }
  // A lane is full: wakes the timing thread and lets it drain.
  void wait_for_room();
  // A lane fills: wakes the timing thread.
  void nudge();
  void check_slot(uint64_t slot) const;

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<std::atomic<uint64_t>[]> sequences_;  // per slot
  size_t slot_count_ = 0;
  uint64_t id_ = 0;
  bool use_rdtsc_;
  bool task_ticks_ = false;
};

// The calling thread's lane of one manager (its id: never reused).
struct TimeLaneCache {
  uint64_t manager = 0;
  TimeLane* lane = nullptr;
};
inline thread_local TimeLaneCache t_time_lane;

inline TimeLane* TimeBufferManager::lane() {
  const TimeLaneCache& c = t_time_lane;
  return c.manager == id_ ? c.lane : register_lane();
}

inline void TimeBufferManager::post_task(uint64_t slot, uint64_t sequence, uint32_t name, uint64_t worker,
                                         uint64_t value, bool ticks) {
  check_slot(slot);
  TimeLane* l = lane();
  const uint32_t flags = (ticks ? TimeEntry::kTicks : 0) | (worker == kRuntimeWorker ? TimeEntry::kRuntime : 0);
  const TimeEntry e{value, TimeEntry::make_head(TimeEntry::kTask, name, flags), static_cast<uint16_t>(slot),
                    static_cast<uint16_t>(sequence)};
  if (l == nullptr) [[unlikely]] {
    const TimeEntry pair[2] = {TimeEntry{worker, TimeEntry::make_head(TimeEntry::kSetWorker, 0, 0), 0, 0}, e};
    return post_shared(worker == kRuntimeWorker ? pair + 1 : pair, worker == kRuntimeWorker ? 1 : 2);
  }
  if (worker != kRuntimeWorker && worker != l->announced_worker) [[unlikely]] {
    l->announced_worker = worker;
    push(*l, TimeEntry{worker, TimeEntry::make_head(TimeEntry::kSetWorker, 0, 0), 0, 0});
  }
  push(*l, e);
}

inline void TimeBufferManager::check_slot(uint64_t slot) const {
  if (slot >= slot_count_) [[unlikely]]
    fatalf("Slot ID {} out of bounds (max: {})", slot, slot_count_ == 0 ? 0 : slot_count_ - 1);
}

template <class Fn>
bool TimeBufferManager::with_buffer(Fn&& fn) {
  const TimeBuffer* buf = nullptr;
  if (!lock_buffer(&buf)) return false;
  struct Unlock {
    TimeBufferManager* m;
    ~Unlock() { m->unlock_buffer(); }
  } unlock{this};
  fn(*buf);
  return true;
}

}  // namespace varek_core::telemetry
