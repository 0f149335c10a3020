#pragma once
// The engine's own scheduler-record rows (task start, dispatch, batch
// resolution) and the timing hooks shared by the engine's files.

#include <cstdint>
#include <string_view>

#include "runtime/shared_data.hpp"
#include "scheduler/task_types.hpp"
#include "telemetry/async_recorder.hpp"
#include "telemetry/chrome_trace.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core {

// task_id column of the engine rows.
inline constexpr uint16_t kDispatchRecordId = 65534;
inline constexpr uint16_t kBatchRecordId = 65535;
inline uint16_t task_start_record_id(uint16_t node) { return static_cast<uint16_t>(65535u - 3u * node); }

inline bool slot_holds_record_frame(const SharedData& sd, uint64_t slot) {
  if (!sd.config.record_frame) return true;
  if (slot >= sd.slot_data.num_slots) return false;
  return sd.slot_data.at(slot).slot_frames.load(std::memory_order_relaxed) == *sd.config.record_frame;
}

inline u128 engine_now_ns(const SharedData& sd) { return nanos_since(sd.telemetry.start); }

inline void submit_engine_record(SharedData& sd, uint64_t slot, u128 start, u128 end, uint64_t worker,
                                 uint16_t task_id, uint64_t index) {
  Record r;
  r.slot = slot;
  r.job_id = sd.telemetry.jobs_recorded.fetch_add(1, std::memory_order_relaxed);
  r.start_ns = start;
  r.end_ns = end;
  r.worker = worker;
  r.task_id = task_id;
  r.index = index;
  submit_record(r);
}

// Timeline hooks (--trace). The trace exists only beside the timing
// collector, so callers reach these behind their timing checks.

// A finished task, started at `start` (a timing clock reading), under the
// frame its slot holds; left out when that frame ended meanwhile.
inline void trace_task(SharedData& sd, const NodeInfo& task, telemetry::TimeValue start) {
  telemetry::TraceCollector* tr = sd.telemetry.trace.get();
  if (!tr) return;
  const SlotAtomics& a = sd.slot_data.at(task.slot);
  const uint64_t frame = a.slot_frames.load(std::memory_order_acquire);
  if (!tr->wants(frame) || static_cast<uint32_t>(a.gen.load(std::memory_order_acquire)) != task.gen) return;
  tr->task(task.node, task.index, task.slot, frame, start);
}

// The frame `slot` holds starts or completes.
inline void trace_frame(SharedData& sd, uint64_t slot, bool begin) {
  telemetry::TraceCollector* tr = sd.telemetry.trace.get();
  if (!tr) return;
  const uint64_t frame = sd.slot_data.at(slot).slot_frames.load(std::memory_order_acquire);
  if (begin) {
    tr->frame_begin(frame, slot);
  } else {
    tr->frame_end(frame, slot);
  }
}

// Times one step under `name` in `slot` when a timing collector exists.
class StepTimer {
 public:
  StepTimer(SharedData& sd, uint64_t slot, std::string_view name)
      : tm_(sd.telemetry.timing.get()), slot_(slot), name_(name) {
    if (tm_) {
      start_ = tm_->now();
      trace_ = sd.telemetry.trace.get();
    }
  }
  ~StepTimer() {
    // Steps of the runtime itself are attributed to no worker, whichever thread runs them.
    if (tm_) {
      tm_->add_task_time(slot_, name_, telemetry::kRuntimeWorker, telemetry::elapsed_between(start_, tm_->now()));
      if (trace_) trace_->step(name_, start_);
    }
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  telemetry::TimeBufferManager* tm_;
  telemetry::TraceCollector* trace_ = nullptr;
  uint64_t slot_;
  std::string_view name_;
  telemetry::TimeValue start_{};
};

}  // namespace varek_core
