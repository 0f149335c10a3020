#pragma once
// Timeline of a run in the Chrome Trace Event format (the JSON object form:
// {"traceEvents": [...], "displayTimeUnit": "ns"}), for Perfetto and
// chrome://tracing.
//
// Two halves:
//  - TraceCollector, filled while the run is live. Each thread appends to a
//    lane of its own (no lock, nothing shared with other producers); lanes
//    grow in fixed chunks taken from one budget, so memory stays bounded:
//    past the budget events are dropped and counted. Only the frames of the
//    trace window [first_frame, first_frame + frame_count) leave task and
//    frame events; runtime steps are kept while that window is open.
//  - write_chrome_trace, which turns collected TraceData into JSON text. It
//    is a plain function of its input (tests feed it fixtures).
//
// Tracks: one per thread role and index, so a track is one thread at a time
// (a pool worker index is held by one thread at a time): resolution thread i
// "resolution {i}", worker i "worker {i} (core {c})", receiver thread t
// "receiver {t}" (its packets are admitted on resolution threads and drawn on
// the receiver's track), the thread that built the collector "main", any
// other thread "thread {n}". Events of one thread nest by construction: a
// task run nested while another waits lies inside the waiting task.
//
// Who may call what:
//  - task, step, frame_begin, frame_end, packet: any thread, concurrently;
//    each writes only to the calling thread's lane.
//  - collect: any thread, once the events of interest have been recorded
//    (normally after the run); it reads only what lanes have published, so
//    threads still recording meanwhile do not disturb it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <varek_types/result.hpp>

#include "telemetry/time_buffer/buffer.hpp"

namespace varek_core::telemetry {

// ---- Collected data (the writer's input) ----

struct TraceTrack {
  uint64_t tid = 0;
  std::string name;
};

// One executed node instance.
struct TraceTask {
  uint64_t tid = 0;
  uint16_t node = 0;
  uint64_t instance = 0;
  uint64_t frame = 0;
  uint64_t slot = 0;
  uint64_t start_ns = 0;  // ns since the run's epoch
  uint64_t end_ns = 0;
};

// One timed step of the runtime itself ("Batch Resolution", "Preparation", ...).
struct TraceStep {
  uint64_t tid = 0;
  std::string_view name;  // a literal of the runtime
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

// A frame from its start in a slot to its completion.
struct TraceFrame {
  uint64_t frame = 0;
  uint64_t slot = 0;
  uint64_t begin_tid = 0;  // thread that started it
  uint64_t end_tid = 0;    // thread that completed it
  uint64_t begin_ns = 0;
  uint64_t end_ns = 0;
};

// One admitted datagram, on its receiver's track.
struct TracePacket {
  uint64_t tid = 0;
  uint64_t ts_ns = 0;  // arrival
  uint64_t frame = 0;
  uint64_t index = 0;  // in-frame index
  uint64_t socket = 0;
};

struct TraceData {
  uint64_t pid = 1;
  std::string process_name = "varek-core";
  std::vector<std::string> node_names;  // by node id
  std::vector<TraceTrack> tracks;
  std::vector<TraceTask> tasks;
  std::vector<TraceStep> steps;
  std::vector<TraceFrame> frames;
  std::vector<TracePacket> packets;
};

// The whole document. Node names are JSON-escaped; times are microseconds
// with nanosecond digits, so equal nanoseconds stay equal.
void write_chrome_trace(std::ostream& out, const TraceData& data);
std::string chrome_trace_json(const TraceData& data);
// Writes the document to `path` (created or truncated); the error names the
// path and the system's reason.
varek_types::Result<varek_types::Unit> write_chrome_trace_file(const std::string& path, const TraceData& data);

// Stable track ids (tid) by role.
inline constexpr uint64_t kTraceMainTid = 1;
inline constexpr uint64_t kTraceResolutionTid = 100;  // + thread number
inline constexpr uint64_t kTraceReceiverTid = 500;    // + receiver thread number
inline constexpr uint64_t kTraceWorkerTid = 1000;     // + worker index
inline constexpr uint64_t kTraceOtherTid = 100000;    // + n, in order of first event

// ---- Collection ----

struct TraceConfig {
  uint64_t first_frame = 0;
  uint64_t frame_count = 1000;
  std::chrono::steady_clock::time_point epoch;  // the run's start
  bool use_rdtsc = false;                       // the run's clock (the timing clock)
  uint64_t frame_slots = 1;                     // resolution thread i has timing slot frame_slots + i
  // Tracks named even when their threads stay idle.
  uint64_t resolution_threads = 0;
  uint64_t receiver_threads = 0;
  std::vector<uint64_t> worker_cores;   // by worker index
  uint64_t receiver_core_start = 0;     // receiver t reads at core position receiver_core_start + t
  uint64_t max_events = uint64_t{1} << 22;      // memory bound (48 bytes an event; see trace_event_budget)
};

// Events the collector may hold for `frames` frames of about
// `events_per_frame` events each (tasks, steps, packets), with room for
// stragglers, capped at kMaxTraceEvents.
inline constexpr uint64_t kMaxTraceEvents = uint64_t{1} << 22;
inline uint64_t trace_event_budget(uint64_t frames, uint64_t events_per_frame) {
  constexpr uint64_t kSpare = 1 << 16;
  if (events_per_frame != 0 && frames > (kMaxTraceEvents - kSpare) / events_per_frame) return kMaxTraceEvents;
  return frames * events_per_frame + kSpare;
}

class TraceCollector {
 public:
  explicit TraceCollector(const TraceConfig& config);
  ~TraceCollector();
  TraceCollector(const TraceCollector&) = delete;
  TraceCollector& operator=(const TraceCollector&) = delete;

  bool wants(uint64_t frame) const { return frame - config_.first_frame < config_.frame_count; }
  TimeValue now() const;

  // Instance `instance` of `node`, from `start` (a reading of now()) to now;
  // callers pass only frames the collector wants().
  void task(uint16_t node, uint64_t instance, uint64_t slot, uint64_t frame, TimeValue start);
  // The same with both ends given as raw readings of the collector's clock
  // (ticks when it uses the time-stamp counter, else monotonic ns).
  void task(uint16_t node, uint64_t instance, uint64_t slot, uint64_t frame, uint64_t t0, uint64_t t1);
  // A runtime step from `start` to now; kept only while the window is open.
  // `name` must outlive the collector.
  void step(std::string_view name, TimeValue start);
  void step(std::string_view name, uint64_t t0, uint64_t t1);
  // The frame starts (again: the latest start counts) or completes in `slot`.
  void frame_begin(uint64_t frame, uint64_t slot);
  void frame_end(uint64_t frame, uint64_t slot);
  // A datagram read at core position `core_position`, admitted to `frame`.
  void packet(uint64_t core_position, uint64_t socket, uint64_t frame, uint64_t index,
              std::chrono::steady_clock::time_point received_at);

  // Events lost to the memory bound so far.
  uint64_t dropped() const;

  // What has been recorded, in ns since the epoch: frames with both ends,
  // the tasks of those frames (a frame's span is widened to cover its tasks:
  // with several resolution threads a frame's first task can start just
  // before the thread that opened the frame reads the clock), steps and
  // packets. Node names and pid are left to the caller.
  TraceData collect() const;

  struct Event;
  struct Chunk;
  struct Lane;

  // What task() looks up per event, looked up once for the instances one
  // thread runs back to back in one frame (a frame program's, a bulk
  // task's): valid on the calling thread while that frame runs.
  struct TaskWriter {
    Lane* lane = nullptr;
    uint64_t frame = 0;
    uint32_t slot = 0;
    uint32_t tid = 0;
  };
  TaskWriter task_writer(uint64_t slot, uint64_t frame);
  void task(const TaskWriter& w, uint16_t node, uint64_t instance, uint64_t t0, uint64_t t1);

 private:
  Lane* lane();
  Lane* register_lane();
  // The calling thread's track, registering its name on first use.
  uint64_t track(Lane& l);
  void push(const Event& e);
  uint64_t to_ns(uint64_t raw, bool steady, uint64_t tick0, uint64_t ns0, double ns_per_tick) const;

  TraceConfig config_;
  const uint64_t id_;
  const std::thread::id creator_;
  uint64_t epoch_ns_ = 0;
  uint64_t tick0_ = 0, tick0_ns_ = 0;  // clock pair taken at the start (time-stamp counter runs)

  std::atomic<int64_t> chunks_left_;
  // Blocks prepared (allocated, pages touched) by the preparing thread, so
  // the threads that record take no page faults: a fresh 2 MiB block costs a
  // millisecond or more of faults on a virtual machine.
  static constexpr size_t kSpares = 4;
  std::array<std::atomic<Chunk*>, kSpares> spares_{};
  std::atomic<bool> stop_preparing_{false};
  std::thread preparer_;
  void prepare_blocks();
  Chunk* take_spare();
  std::atomic<bool> steps_open_{false};
  std::atomic<uint64_t> frames_ended_{0};

  mutable std::mutex registry_;  // guards the three below
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::unordered_map<std::thread::id, Lane*> lane_of_thread_;
  std::map<uint64_t, std::string> track_names_;
  uint64_t next_other_ = 0;
};

}  // namespace varek_core::telemetry
