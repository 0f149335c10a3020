#pragma once
// The engine's one observation point: frames starting and ending, tasks
// starting and ending, and the runtime's own steps. Timing (--timing), the
// timeline (--trace) and the engine's task-start records (--record) each
// implement RunObserver; the engine calls them through RunObservers, which
// exists only when something observes. The untimed path therefore costs one
// test of a pointer that is null, never a call.
//
// Times are readings of the observers' task clock (RunObservers::clock): the
// time-stamp counter when it runs at a constant rate, else the monotonic
// clock in nanoseconds. A run reads it once per instance where instances run
// back to back (frame programs, bulk tasks): one instance ends where the next
// begins.
//
// Who may call what: every callback on the thread where the event happens,
// from any number of threads at once; observers keep per-thread state.

#include <time.h>
#include <x86intrin.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/node_info.hpp"
#include "common/thread_role.hpp"
#include "telemetry/chrome_trace.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core {

using u128 = unsigned __int128;
struct SharedData;

// The runtime's own timed steps.
enum class RuntimeStep : uint8_t {
  Preparation,
  SlotCheck,
  SlotAssignment,
  PacketReceived,
  PacketProcessing,
  IdFunction,
  BatchResolution,
};
inline constexpr size_t kRuntimeStepCount = 7;
std::string_view runtime_step_name(RuntimeStep step);

// Who covers the instances the calling thread runs now with a scheduler
// record row: the scheduler, for the job it started (the first task of a
// run_task call), or the record observer, for tasks the worker runs inline
// (kept and continued tasks, bulk instances among them) and for frame
// programs' steps, which also stand for the task-start row of the task the
// general path would have dispatched. Set by run_task and run_frame_program;
// read only by the record observer.
enum class RowSource : uint8_t { Scheduler, Inline, Program };
inline thread_local RowSource TASK_ROWS = RowSource::Scheduler;

// Sets TASK_ROWS for a scope (jobs nest: a waiting task may run queued ones).
class RowSourceScope {
 public:
  explicit RowSourceScope(RowSource source) : saved_(TASK_ROWS) { TASK_ROWS = source; }
  ~RowSourceScope() { TASK_ROWS = saved_; }
  RowSourceScope(const RowSourceScope&) = delete;
  RowSourceScope& operator=(const RowSourceScope&) = delete;

 private:
  RowSource saved_;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The frame `slot` holds starts (again: the latest start counts) / completes.
  virtual void frame_started(uint64_t /*slot*/) {}
  virtual void frame_finished(uint64_t /*slot*/) {}
  // A single task begins at `t0`; `enqueue_ns`: when it was handed on (ns
  // since the run's epoch, 0 when nobody asked).
  virtual void task_started(const NodeInfo& /*task*/, u128 /*enqueue_ns*/, uint64_t /*t0*/) {}
  // One instance (task.index) ran from t0 to t1.
  virtual void task_finished(const NodeInfo& /*task*/, uint64_t /*t0*/, uint64_t /*t1*/) {}
  // A runtime step, timed in `slot` (a frame slot, or a resolution thread's).
  virtual void step(uint64_t /*slot*/, RuntimeStep /*step*/, uint64_t /*t0*/, uint64_t /*t1*/) {}
  // Whether task_started / task_finished do anything (the engine skips the
  // calls otherwise).
  virtual bool observes_tasks() const { return true; }
};

class RunObservers {
 public:
  RunObservers(std::vector<std::unique_ptr<RunObserver>> observers, bool clock_ticks);

  // Timing, when on, is called directly for tasks (the observer the engine
  // calls most; an indirect call and a loop per task are a visible share of
  // a 10 ns task): `node_names` are its name ids by node id.
  void time_tasks_directly(telemetry::TimeBufferManager* tm, std::vector<uint32_t> node_names) {
    tm_ = tm;
    node_names_ = std::move(node_names);
  }
  // The timeline, when on, takes instances run back to back directly too
  // (`trace` being its observer, which the others keep calling).
  void trace_instances_directly(telemetry::TraceCollector* tr, const SharedData* sd, const RunObserver* trace);

  uint64_t clock() const {
    if (ticks_) return __rdtsc();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  }
  bool clock_ticks() const { return ticks_; }

  void frame_started(uint64_t slot) const {
    for (RunObserver* o : list_) o->frame_started(slot);
  }
  void frame_finished(uint64_t slot) const {
    for (RunObserver* o : list_) o->frame_finished(slot);
  }
  void task_started(const NodeInfo& task, u128 enqueue_ns, uint64_t t0) const {
    for (RunObserver* o : task_list_) o->task_started(task, enqueue_ns, t0);
  }
  void task_finished(const NodeInfo& task, uint64_t t0, uint64_t t1) const {
    if (tm_ != nullptr)
      tm_->record_task(task.slot, tm_->sequence(task.slot), node_names_[task.node], timing_worker_id(), t0, t1);
    for (RunObserver* o : task_list_) o->task_finished(task, t0, t1);
  }

  // Where timing and the timeline put the instances one thread runs back to
  // back in one frame (InstanceTimer), looked up once.
  struct InstancePosts {
    telemetry::TimeBufferManager::TaskPoster timing;
    telemetry::TraceCollector::TaskWriter trace;
    bool traced = false;  // the timeline wants the frame
  };
  InstancePosts instance_posts(const NodeInfo& task) const;
  [[gnu::always_inline]] void task_finished(const NodeInfo& task, uint64_t t0, uint64_t t1,
                                           const InstancePosts& posts) const {
    if (tm_ != nullptr) tm_->record_task(posts.timing, node_names_[task.node], t0, t1);
    if (posts.traced) tr_->task(posts.trace, task.node, task.index, t0, t1);
    for (RunObserver* o : instance_list_) o->task_finished(task, t0, t1);
  }
  void step(uint64_t slot, RuntimeStep s, uint64_t t0, uint64_t t1) const {
    for (RunObserver* o : list_) o->step(slot, s, t0, t1);
  }

 private:
  std::vector<std::unique_ptr<RunObserver>> owned_;
  std::vector<RunObserver*> list_;
  std::vector<RunObserver*> task_list_;      // those that observe tasks
  std::vector<RunObserver*> instance_list_;  // the same but the timeline, when it is taken directly
  telemetry::TraceCollector* tr_ = nullptr;
  const SharedData* sd_ = nullptr;
  telemetry::TimeBufferManager* tm_ = nullptr;
  std::vector<uint32_t> node_names_;
  bool ticks_;
};

// The observers of a built runtime (timing, trace, records), or nullptr when
// none is on.
std::unique_ptr<RunObservers> make_run_observers(SharedData& sd);

// Times the instances the calling thread runs back to back in one frame of
// `slot` (a frame program's steps, a bulk task's instances) with one clock
// read per instance: an instance's time runs from the end of the one before
// (or the timer's creation) to its own end, so it covers its arguments'
// gathering, its call and the storing of its result.
class InstanceTimer {
 public:
  InstanceTimer(const RunObservers& obs, const NodeInfo& task)
      : obs_(obs), posts_(obs.instance_posts(task)), t0_(obs.clock()) {}
  // Inlined into the loops it times: a call per instance is a visible share
  // of a few-nanosecond task.
  [[gnu::always_inline]] void finished(const NodeInfo& one) {
    const uint64_t t1 = obs_.clock();
    obs_.task_finished(one, t0_, t1, posts_);
    t0_ = t1;
  }

 private:
  const RunObservers& obs_;
  const RunObservers::InstancePosts posts_;
  uint64_t t0_;
};

// InstanceTimer's stand-in when nothing observes.
struct Untimed {
  void finished(const NodeInfo& /*one*/) {}
};

// Times one runtime step in `slot` when something observes.
class StepTimer {
 public:
  StepTimer(const RunObservers* obs, uint64_t slot, RuntimeStep step) : obs_(obs), slot_(slot), step_(step) {
    if (obs_) [[unlikely]]
      t0_ = obs_->clock();
  }
  ~StepTimer() {
    if (obs_) [[unlikely]]
      obs_->step(slot_, step_, t0_, obs_->clock());
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  const RunObservers* obs_;
  uint64_t slot_;
  RuntimeStep step_;
  uint64_t t0_ = 0;
};

}  // namespace varek_core
