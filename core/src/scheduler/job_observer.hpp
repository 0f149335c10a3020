#pragma once
// Observers of the jobs a scheduler runs: the scheduler records (--record)
// are one, a test watching worker start-up is another. Schedulers know only
// this interface; what an observer does with a job is its own business.
//
// Who may call what: a scheduler calls every callback on the thread
// concerned (the worker that starts, stops or ran the job), so an observer
// must take calls from all worker threads at once. The list is fixed before
// the scheduler starts its threads and read-only afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scheduler/task_types.hpp"

namespace varek_core {

// The identity a job carries when it asked to be observed (a TaskMeta or a
// node task with `record` set).
struct ObservedJob {
  uint64_t slot = 0;
  uint64_t job_id = 0;
  uint16_t task_id = 0;
  uint64_t index = 0;
};

class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // A worker thread begins or ends serving the scheduler. `thread_position`:
  // its place among the run's threads, counted from the first system thread
  // (record sinks are numbered by it).
  virtual void worker_started(uint64_t /*worker_index*/, uint64_t /*thread_position*/) {}
  virtual void worker_stopped(uint64_t /*worker_index*/) {}
  // Whether job_ran should be called; when no observer wants it, jobs are
  // not timed at all.
  virtual bool watches_jobs() const { return false; }
  // After an observed job returned, on the thread that ran it; times in ns
  // since the scheduler's epoch.
  virtual void job_ran(const ObservedJob& /*job*/, u128 /*start_ns*/, u128 /*end_ns*/) {}
};

// The observers one scheduler reports to.
class JobObservers {
 public:
  JobObservers() = default;
  JobObservers(std::vector<std::shared_ptr<JobObserver>> list, std::chrono::steady_clock::time_point epoch)
      : list_(std::move(list)), epoch_(epoch) {
    for (const auto& o : list_) times_jobs_ = times_jobs_ || o->watches_jobs();
  }

  void worker_started(uint64_t worker_index, uint64_t thread_position) const {
    for (const auto& o : list_) o->worker_started(worker_index, thread_position);
  }
  void worker_stopped(uint64_t worker_index) const {
    for (const auto& o : list_) o->worker_stopped(worker_index);
  }
  // Whether a job with an identity is reported (lets callers skip building one).
  bool times_jobs() const { return times_jobs_; }

  // Runs `work`; when `job` is set and an observer watches jobs, times it and
  // reports it. Otherwise the clock is not read.
  template <class Work>
  void run(const ObservedJob* job, Work&& work) const {
    if (job == nullptr || !times_jobs_) {
      std::forward<Work>(work)();
      return;
    }
    const u128 start = nanos_since(epoch_);
    std::forward<Work>(work)();
    const u128 end = nanos_since(epoch_);
    for (const auto& o : list_)
      if (o->watches_jobs()) o->job_ran(*job, start, end);
  }

 private:
  std::vector<std::shared_ptr<JobObserver>> list_;
  std::chrono::steady_clock::time_point epoch_{};
  bool times_jobs_ = false;
};

}  // namespace varek_core
