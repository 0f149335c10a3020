#pragma once
// The scheduler records (--record): a job observer that sends one row per
// observed job to the run's AsyncRecorder, into the sink of the thread that
// ran it. The engine's own rows (resolution threads) go to the same recorder.
//
// Who may call what: the JobObserver callbacks from the scheduler's worker
// threads (each about its own sink); recorder() from any thread; write_csv
// from the thread that owns the run, once the jobs have returned.

#include <memory>
#include <string>

#include "scheduler/job_observer.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {

class SchedulerRecords final : public JobObserver {
 public:
  explicit SchedulerRecords(std::shared_ptr<AsyncRecorder> recorder) : recorder_(std::move(recorder)) {}

  void worker_started(uint64_t worker_index, uint64_t thread_position) override;
  void worker_stopped(uint64_t worker_index) override;
  bool watches_jobs() const override { return true; }
  void job_ran(const ObservedJob& job, u128 start_ns, u128 end_ns) override;

  const std::shared_ptr<AsyncRecorder>& recorder() const { return recorder_; }
  // Writes the collected rows (AsyncRecorder::write_to_csv); a failure is logged.
  void write_csv(const std::string& path) const;

 private:
  std::shared_ptr<AsyncRecorder> recorder_;
};

}  // namespace varek_core
