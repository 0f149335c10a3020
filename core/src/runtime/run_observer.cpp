#include "runtime/run_observer.hpp"

#include <array>

#include "common/thread_role.hpp"
#include "runtime/engine_records.hpp"
#include "runtime/shared_data.hpp"
#include "telemetry/chrome_trace.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core {

std::string_view runtime_step_name(RuntimeStep step) {
  switch (step) {
    case RuntimeStep::Preparation: return "Preparation";
    case RuntimeStep::SlotCheck: return "Slot Check";
    case RuntimeStep::SlotAssignment: return "Slot Assignment";
    case RuntimeStep::PacketReceived: return "Packet Received";
    case RuntimeStep::PacketProcessing: return "Packet Processing";
    case RuntimeStep::IdFunction: return "ID Function";
    case RuntimeStep::BatchResolution: return "Batch Resolution";
  }
  return "?";
}

RunObservers::RunObservers(std::vector<std::unique_ptr<RunObserver>> observers, bool clock_ticks)
    : owned_(std::move(observers)), ticks_(clock_ticks) {
  for (const auto& o : owned_) {
    list_.push_back(o.get());
    if (o->observes_tasks()) task_list_.push_back(o.get());
  }
  instance_list_ = task_list_;
}

void RunObservers::trace_instances_directly(telemetry::TraceCollector* tr, const SharedData* sd,
                                            const RunObserver* trace) {
  tr_ = tr;
  sd_ = sd;
  std::erase(instance_list_, trace);
}

RunObservers::InstancePosts RunObservers::instance_posts(const NodeInfo& task) const {
  InstancePosts p;
  if (tm_ != nullptr) p.timing = tm_->task_poster(task.slot, timing_worker_id());
  if (tr_ != nullptr) {
    // As TraceObserver::task_finished decides per task: the frame cannot end
    // while one thread still runs instances of it.
    const SlotAtomics& a = sd_->slot_data.at(task.slot);
    const uint64_t frame = a.slot_frames.load(std::memory_order_acquire);
    p.traced = tr_->wants(frame) && static_cast<uint32_t>(a.gen.load(std::memory_order_acquire)) == task.gen;
    if (p.traced) p.trace = tr_->task_writer(task.slot, frame);
  }
  return p;
}

namespace {

// --timing: task times by name id into the calling thread's timing lane,
// tagged with the frame's sequence number in its slot.
class TimingObserver final : public RunObserver {
 public:
  explicit TimingObserver(SharedData& sd) : tm_(*sd.telemetry.timing) {
    for (const NodeCacheEntry& e : sd.cache.nodes()) node_names_.push_back(tm_.name_id(e.name));
    for (size_t k = 0; k < kRuntimeStepCount; ++k)
      step_names_[k] = tm_.name_id(runtime_step_name(static_cast<RuntimeStep>(k)));
  }

  void frame_started(uint64_t slot) override { tm_.frame_started(slot); }
  void frame_finished(uint64_t slot) override { tm_.frame_finished(slot); }
  // Tasks: RunObservers calls the manager directly (time_tasks_directly).
  bool observes_tasks() const override { return false; }
  const std::vector<uint32_t>& node_names() const { return node_names_; }
  void step(uint64_t slot, RuntimeStep s, uint64_t t0, uint64_t t1) override {
    // Steps of the runtime itself are attributed to no worker, whichever thread runs them.
    tm_.record_task(slot, tm_.sequence(slot), step_names_[static_cast<size_t>(s)], telemetry::kRuntimeWorker, t0, t1);
  }

 private:
  telemetry::TimeBufferManager& tm_;
  std::vector<uint32_t> node_names_;  // by node id
  std::array<uint32_t, kRuntimeStepCount> step_names_{};
};

// --trace: the timeline's events, for the frames of its window.
class TraceObserver final : public RunObserver {
 public:
  explicit TraceObserver(SharedData& sd) : sd_(sd), tr_(*sd.telemetry.trace) {}

  void frame_started(uint64_t slot) override { tr_.frame_begin(frame_of(slot), slot); }
  void frame_finished(uint64_t slot) override { tr_.frame_end(frame_of(slot), slot); }
  // A finished task under the frame its slot holds; left out when that frame ended meanwhile.
  void task_finished(const NodeInfo& task, uint64_t t0, uint64_t t1) override {
    const SlotAtomics& a = sd_.slot_data.at(task.slot);
    const uint64_t frame = a.slot_frames.load(std::memory_order_acquire);
    if (!tr_.wants(frame) || static_cast<uint32_t>(a.gen.load(std::memory_order_acquire)) != task.gen) return;
    tr_.task(task.node, task.index, task.slot, frame, t0, t1);
  }
  void step(uint64_t /*slot*/, RuntimeStep s, uint64_t t0, uint64_t t1) override {
    tr_.step(runtime_step_name(s), t0, t1);
  }

 private:
  uint64_t frame_of(uint64_t slot) const { return sd_.slot_data.at(slot).slot_frames.load(std::memory_order_acquire); }
  SharedData& sd_;
  telemetry::TraceCollector& tr_;
};

// --record: the engine's task-start rows (65535 - 3 x node), and the
// scheduler-style rows of what runs without a scheduler job (TASK_ROWS).
// Rows of inline work carry task-clock readings (the times the engine
// already read) and take their job numbers from the thread's own block.
class RecordObserver final : public RunObserver {
 public:
  explicit RecordObserver(SharedData& sd) : sd_(sd) {}

  void task_started(const NodeInfo& task, u128 enqueue_ns, uint64_t t0) override {
    if (task.is_post || !slot_holds_record_frame(sd_, task.slot)) return;
    if (TASK_ROWS == RowSource::Scheduler) {
      submit_engine_record(sd_, task.slot, enqueue_ns, engine_now_ns(sd_), timing_worker_id(),
                           task_start_record_id(task.node), task.index);
      return;
    }
    // Kept or continued: handed on and started in the same moment.
    start_row(task, t0);
  }
  void task_finished(const NodeInfo& task, uint64_t t0, uint64_t t1) override {
    const RowSource source = TASK_ROWS;
    if (source == RowSource::Scheduler || !slot_holds_record_frame(sd_, task.slot)) return;
    if (source == RowSource::Program) start_row(task, t0);
    submit_clock_record(task.slot, next_inline_job_id(), t0, t1, THIS_THREAD.core, task.node, task.index);
  }

 private:
  void start_row(const NodeInfo& task, uint64_t t0) {
    submit_clock_record(task.slot, sd_.telemetry.jobs_recorded.fetch_add(1, std::memory_order_relaxed), t0, t0,
                        timing_worker_id(), task_start_record_id(task.node), task.index);
  }
  SharedData& sd_;
};

}  // namespace

std::unique_ptr<RunObservers> make_run_observers(SharedData& sd) {
  std::vector<std::unique_ptr<RunObserver>> list;
  std::vector<uint32_t> timing_names;
  if (sd.telemetry.timing) {
    auto timing = std::make_unique<TimingObserver>(sd);
    timing_names = timing->node_names();
    list.push_back(std::move(timing));
  }
  const RunObserver* trace = nullptr;
  if (sd.telemetry.trace) {
    list.push_back(std::make_unique<TraceObserver>(sd));
    trace = list.back().get();
  }
  if (sd.telemetry.recorder) list.push_back(std::make_unique<RecordObserver>(sd));
  if (list.empty()) return nullptr;
  const bool ticks = telemetry::task_clock_ticks(sd.use_rdtsc);
  if (sd.telemetry.recorder) sd.telemetry.recorder->use_task_clock(ticks, sd.telemetry.start);
  auto observers = std::make_unique<RunObservers>(std::move(list), ticks);
  if (sd.telemetry.timing) observers->time_tasks_directly(sd.telemetry.timing.get(), std::move(timing_names));
  if (trace != nullptr) observers->trace_instances_directly(sd.telemetry.trace.get(), &sd, trace);
  return observers;
}

}  // namespace varek_core
