#pragma once
// The one place a scheduler thread times a job for its record. Called by the
// thread that runs the job; the record goes to that thread's sink.

#include <chrono>
#include <utility>

#include "scheduler/task_types.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {

// Runs `work`. When `record` is set, `row` (slot, job, worker, task, index)
// gets the start and end of the run, in ns since `epoch`, and is submitted;
// otherwise the clock is not read.
template <class Work>
void run_recorded(bool record, std::chrono::steady_clock::time_point epoch, Record row, Work&& work) {
  if (!record) {
    std::forward<Work>(work)();
    return;
  }
  row.start_ns = nanos_since(epoch);
  std::forward<Work>(work)();
  row.end_ns = nanos_since(epoch);
  submit_record(row);
}

}  // namespace varek_core
