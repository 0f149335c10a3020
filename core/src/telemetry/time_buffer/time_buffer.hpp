#pragma once
// Timing collector of the runtime: frame times per slot and task times.
//
// Callers on hot paths read a clock and post a request into their own
// thread's lane of the request channel; nothing there is shared with other
// producers. The requests are filed into the TimeBuffer, in each lane's
// order, by whoever holds the buffer lock: the timing thread, which drains
// every lane once a millisecond, or a finish_slot_processing caller, which
// first files everything posted before it (on any thread) and then closes
// the frame itself. A finish would wait for that filing anyway; doing it on
// the finishing thread saves the wake-up of the timing thread, which on a
// machine with no core to spare for it costs more than the filing.
//
// Who may call what:
//  - start_slot_processing, add_task_time, finish_slot_processing: any thread,
//    concurrently. Requests of one thread keep their order; a request that
//    happened before a finish (on any thread) is filed before it.
//  - print_stats, write_json_report: any thread, after the frames of interest
//    have been finished; they hold the buffer lock for the whole call.
//  - Releasing the last reference stops and joins the timing thread.
//
// Task names are not copied on the calling thread: a lane remembers names by
// address and sends each one once (address and length); its characters are
// read when that definition is filed. They must therefore stay valid and
// unchanged until the manager is released (node names live in the compiled plan for the
// whole run; the runtime's step names are literals). With that contract
// add_task_time does not allocate in steady state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <varek_types/result.hpp>

#include "telemetry/time_buffer/buffer.hpp"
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

class TimeBufferManager {
 public:
  // N = slot count (frame slots + system slots), T = system slot count.
  // Starts the timing thread.
  static std::shared_ptr<TimeBufferManager> new_async(size_t slots, size_t system_slots, bool use_rdtsc);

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

  std::unique_ptr<Impl> impl_;
  bool use_rdtsc_;
};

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
