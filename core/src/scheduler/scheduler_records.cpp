/*
 * Binds the calling worker thread to a recorder sink through a thread-local, so job_ran must
 * follow worker_started on the same thread.
 */
#include "scheduler/scheduler_records.hpp"

#include "common/log.hpp"
#include "common/thread_role.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::scheduler";
}

void SchedulerRecords::worker_started(uint64_t /*worker_index*/, uint64_t thread_position) {
  // A position at or past the sink count binds nothing, and that thread's rows are dropped.
  set_worker_recorder(recorder_, thread_position);
}

void SchedulerRecords::worker_stopped(uint64_t /*worker_index*/) { clear_worker_recorder(); }

void SchedulerRecords::job_ran(const ObservedJob& job, u128 start_ns, u128 end_ns) {
  submit_record(Record{job.slot, job.job_id, start_ns, end_ns, THIS_THREAD.core, job.task_id, job.index});
}

void SchedulerRecords::write_csv(const std::string& path) const {
  // Closes the recorder first: later rows are dropped, and a second call writes nothing.
  auto res = recorder_->write_to_csv(path);
  if (!res) VLOG_WARN("failed to write scheduler records", kv("error", res.error()));
}

}  // namespace varek_core
