#pragma once
// The engine's own scheduler-record rows (task start, dispatch, batch
// resolution). Timing and the timeline observe the engine through
// runtime/run_observer.hpp.

#include <cstdint>

#include "runtime/shared_data.hpp"
#include "scheduler/task_types.hpp"
#include "telemetry/async_recorder.hpp"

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

}  // namespace varek_core
