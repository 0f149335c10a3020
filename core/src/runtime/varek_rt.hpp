#pragma once
// The runtime object and its builder: what the driver, the snapshot code and
// the tests use to assemble and run a compiled graph.
//
//   VarekRtBuilder b;            // settings named after the command-line options
//   b.scheduler = create_scheduler(...);
//   b.compiled = std::make_shared<GraphCompiled>(compile(std::move(spec), ...));
//   b.start = steady_clock::now();
//   auto rt = b.build();         // Result<std::shared_ptr<VarekRt>, BuildError>
//   rt.value()->run_impl(std::nullopt);
//
// The heavy state lives in SharedData (runtime/shared_data.hpp); this header
// only forward-declares it so that callers do not pull in the whole engine.
//
// Who may call what:
//  - VarekRtBuilder::build, then VarekRt::run_impl: one thread (the driver's
//    main thread); run_impl runs once and returns when the run has ended.
//  - shared(), shared_ptr(), frame_latency(), live_counters(): any thread,
//    also while the run is live (the state-dump watcher snapshots through
//    them); the counts are exact once run_impl has returned.
//  - set_run_end_hook: before run_impl, on its thread.
//  - print_timing_stats, write_json_report, write_runtime_record, write_trace: after
//    run_impl has returned.
//  - The destructor: whichever thread drops the last reference; it closes the
//    executor gate and waits for the jobs already inside.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varek_types/result.hpp"
#include "common/frame_shard.hpp"
#include "common/run_defaults.hpp"

namespace varek_core {

class Scheduler;
class AsyncRecorder;
class FdLatch;
struct GraphCompiled;
struct SharedData;
class VarekRt;
namespace telemetry {
class LatencyHistogram;
}

// Error of VarekRtBuilder::build; displays as "invalid config: {message}".
struct BuildError {
  std::string message;
  std::string display() const { return "invalid config: " + message; }
};

// Error of VarekRt::run_impl; displays as "thread spawn failed: {message}".
struct RuntimeError {
  std::string message;
  std::string display() const { return "thread spawn failed: " + message; }
};

// What a stop predicate sees while the run is polled.
struct RunProgress {
  std::chrono::nanoseconds elapsed{0};  // since the wait began
  uint64_t frames_completed = 0;
  uint64_t max_frames = 0;
  uint64_t active_slots = 0;  // bits set in active_mask
};
using StopPredicate = std::function<bool(const RunProgress&)>;

// What a live progress display reads (VarekRt::live_counters).
struct LiveCounters {
  uint64_t frames_completed = 0;
  uint64_t max_frames = 0;
  std::optional<uint64_t> max_runtime;  // seconds
  uint64_t p99_ns = 0;                  // frame latency so far; 0 before the first frame
  bool network = false;                 // frames come from UDP input
  uint64_t dropped_frames = 0;          // network input only
};

// Settings copied into SharedData::config by build(). build() overwrites
// slots, system_threads, receiver_threads, workers, core_offset,
// receiver_core_start and single_slot.
struct RuntimeConfig {
  std::optional<uint64_t> max_runtime;   // seconds; present only when non-zero
  std::optional<uint64_t> record_frame;  // only this frame is recorded
  uint64_t slots = defaults::kSlots;
  uint64_t max_frames = defaults::kMaxFrames;
  uint64_t system_threads = defaults::kSystemThreads;
  uint64_t receiver_threads = 0;
  uint64_t workers = defaults::kWorkers;
  uint64_t core_offset = defaults::kCoreOffset;          // after build: first system (resolution) core
  uint64_t receiver_core_start = 0;  // filled by build from the core allocation
  uint64_t recv_pool_size = defaults::kRecvPoolSize;
  uint64_t spin_wait_park_ns = defaults::kSpinWaitParkNs;
  uint32_t spin_wait_spin_iters = defaults::kSpinWaitSpinIters;
  uint32_t spin_wait_yield_iters = defaults::kSpinWaitYieldIters;
  uint64_t batching_size = defaults::kBatchingSize;
  uint64_t batching_limit = defaults::kBatchingLimitUs;  // microseconds
  uint64_t sched_flush_threshold = defaults::kSchedFlushThreshold;
  uint32_t spin_iterations = defaults::kSpinIterations;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool single_slot = false;  // set by build: effective slot count is 1
  bool no_fanout_bulk = false;
  // Poll period of the polling regime (default 10 ms).
  std::optional<std::chrono::milliseconds> poll_interval;
  // This instance's share of a job's frames; max_frames counts the frames
  // of this share. Generated frames run the share's frame numbers; network
  // input admits only the share's frames and counts the others.
  FrameShard shard;
};

// What a finished run did, as logged in its "run summary" line; read with
// VarekRt::run_summary() once run_impl has returned.
struct RunSummary {
  uint64_t frames = 0;                  // completed
  std::optional<uint64_t> incomplete;   // a stopped run: frames left in their slots
  uint64_t elapsed_ns = 0;
  uint64_t tasks = 0;                   // tasks of the completed frames
  // Wall-clock (realtime) instants of the run's start and end, in ns since
  // the Unix epoch, so that instances on several hosts can be lined up.
  int64_t start_unix_ns = 0;
  int64_t end_unix_ns = 0;
  bool network = false;
  uint64_t dropped_frames = 0;
  uint64_t dropped_packets = 0;
  // Network input of a shard: frames (and their packets) of other shards,
  // seen and left to them.
  uint64_t other_shard_frames = 0;
  uint64_t other_shard_packets = 0;
};

struct VarekRtBuilder {
  RuntimeConfig config;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<GraphCompiled> compiled;  // shared read-only for the whole run
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();  // run epoch
  uint64_t batch_queue_capacity = defaults::kBatchQueueCapacity;
  uint64_t socket_recv_buf_bytes = defaults::kSocketRecvBufBytes;
  std::shared_ptr<AsyncRecorder> recorder;  // optional
  bool timing = false;                      // a timing file was requested
  uint64_t timing_warm_up = 0;              // frames the printout and report leave out (--exclude-frames)
  bool use_rdtsc = false;
  bool record = false;
  // A timeline (--trace) of the frames [trace_first_frame, trace_first_frame
  // + *trace_frames); absent: none.
  std::optional<uint64_t> trace_frames;
  uint64_t trace_first_frame = 0;
  // Memory build() may plan for, in bytes; absent: what the system reports
  // as available. Tests set it to check the refusal.
  std::optional<uint64_t> available_memory;
  // Whether the sole worker may run whole frames by a frame program when the
  // plan allows one (runtime/compile/frame_program.hpp). Tests and
  // benchmarks switch it off to run the general path.
  bool frame_program = true;

  // Consumes the builder (its shared members are moved out).
  varek_types::Result<std::shared_ptr<VarekRt>, BuildError> build();
};

class VarekRt {
 public:
  explicit VarekRt(std::shared_ptr<SharedData> shared);
  ~VarekRt();
  VarekRt(const VarekRt&) = delete;
  VarekRt& operator=(const VarekRt&) = delete;

  // Runs the assembled runtime on the calling thread until the frames are
  // done, max_runtime passes or the predicate says stop. Runs once.
  varek_types::Result<varek_types::Unit, RuntimeError> run_impl(std::optional<StopPredicate> stop);

  // Logs where the engine's records went (the scheduler writes the file).
  void write_runtime_record() const;
  // Statistics printout of the timing collector, titled `title`, to `path`
  // (absent: standard output); nothing without a collector.
  void print_timing_stats(std::string_view title, const std::optional<std::string>& path, uint64_t exclude) const;
  // Performance report through the timing collector; nothing without one.
  void write_json_report(const std::string& path, uint64_t exclude) const;
  // Timeline in the Chrome Trace Event format; nothing without a trace.
  // Failures are logged, never fatal.
  void write_trace(const std::string& path) const;

  // Start-to-completion latency of the frames completed so far.
  const telemetry::LatencyHistogram& frame_latency() const;
  // Relaxed reads of counters the run keeps anyway; nothing on the engine's
  // side is added for them.
  LiveCounters live_counters() const;
  // Called by run_impl on its own thread once the resolution threads are
  // joined, before the receivers stop and the run summary is logged.
  void set_run_end_hook(std::function<void()> hook) { run_end_hook_ = std::move(hook); }
  // A latch that, once set (from any thread or a signal handler), stops the
  // run the way a time limit does: no new frame starts, the frames in
  // flight get a bounded time to finish, and the summary counts those that
  // did not. It must outlive run_impl. Set before run_impl, on its thread.
  void set_stop_request(const FdLatch* stop) { stop_request_ = stop; }

  // The finished run's summary (zeros before run_impl has returned).
  const RunSummary& run_summary() const { return summary_; }

  const SharedData& shared() const { return *shared_; }
  const std::shared_ptr<SharedData>& shared_ptr() const { return shared_; }

 private:
  std::shared_ptr<SharedData> shared_;
  std::function<void()> run_end_hook_;
  const FdLatch* stop_request_ = nullptr;
  RunSummary summary_;
};

}  // namespace varek_core
