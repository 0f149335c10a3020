#pragma once
// Scheduler records: one row per recorded task or engine activity, kept off
// the critical path and written once as CSV at the end of the run.
//
// Each recording thread appends its rows, 56 bytes each, to blocks of its own
// (a lane of the sink chosen with set_worker_recorder()): no lock, no shared
// write, one allocation per ~1170 rows. Nothing moves them until
// write_to_csv(), which stops recording, groups the rows by slot and writes
// them once with hand-rolled integer formatting.
//
// Who may call what:
//  - set_worker_recorder / clear_worker_recorder / submit_record /
//    has_worker_recorder: any thread, about its own sink only; one thread per
//    sink (each sink is a single-producer channel in practice).
//  - create, write_to_csv, producer_count: the thread that owns the run (the
//    driver or a test); write_to_csv once the recording threads are done.
//  - a lane is written by its thread and read by write_to_csv up to what it
//    has published.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "varek_types/result.hpp"

namespace varek_core {

using u128 = unsigned __int128;

struct Record {
  uint64_t slot = 0;
  uint64_t job_id = 0;
  u128 start_ns = 0;  // ns since the run's epoch
  u128 end_ns = 0;
  uint64_t worker = 0;  // core id of the thread that ran it
  uint16_t task_id = 0;
  uint64_t index = 0;
};

class AsyncRecorder {
 public:
  struct State;  // sinks, stop flag, the threads' lanes of rows (shared with the senders)

  // A recorder with `sinks` sinks. `flush_interval_ms` is accepted for
  // callers' convenience and has no effect.
  static std::shared_ptr<AsyncRecorder> create(std::size_t sinks, uint64_t flush_interval_ms);
  ~AsyncRecorder();  // stops recording (rows stay until the last sink holder goes)
  AsyncRecorder(const AsyncRecorder&) = delete;
  AsyncRecorder& operator=(const AsyncRecorder&) = delete;

  std::size_t producer_count() const;

  // Rows submitted with submit_clock_record carry readings of a task clock:
  // counter ticks (`ticks`) or CLOCK_MONOTONIC ns. They become ns since
  // `epoch` when written; ticks by the rate seen between this call and the
  // write (one linear scale for the whole run). Call once, before such rows.
  void use_task_clock(bool ticks, std::chrono::steady_clock::time_point epoch);

  // Stops recording (rows submitted later are dropped) and writes "slot,job_id,start_ns,end_ns,worker,task_id,index" rows to
  // `path`. Writes no file when nothing was collected, and nothing on a
  // second call. Errors carry a text for the caller to log.
  varek_types::Result<varek_types::Unit> write_to_csv(const std::string& path);

  // Installs sink `sink` of `recorder` as the calling thread's record sink,
  // replacing any previous one. Out-of-range sinks or a null recorder clear it.
  friend void set_worker_recorder(const std::shared_ptr<AsyncRecorder>& recorder, std::size_t sink);

 private:
  explicit AsyncRecorder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

void set_worker_recorder(const std::shared_ptr<AsyncRecorder>& recorder, std::size_t sink);
// Removes the calling thread's sink (records are then dropped).
void clear_worker_recorder();
// Sends `r` to the calling thread's sink; dropped when the thread has none or
// collection has ended. Never blocks.
void submit_record(const Record& r);
// True when the calling thread has a sink (lets callers skip building a record).
bool has_worker_recorder();

// As submit_record, for a row whose start and end are readings of the task
// clock (AsyncRecorder::use_task_clock), converted when the file is written:
// the producer reads no other clock and does no arithmetic.
void submit_clock_record(uint64_t slot, uint64_t job_id, uint64_t start, uint64_t end, uint64_t worker,
                         uint16_t task_id, uint64_t index);

// The job number of a row for work no scheduler job covers (tasks run inline
// by a worker): unique within the recorder, increasing on each thread, and
// above any number a scheduler hands out (kInlineJobBase on). Taken in blocks
// per thread, so threads never share a counter per row. 0 without a sink.
inline constexpr uint64_t kInlineJobBase = uint64_t{1} << 48;
uint64_t next_inline_job_id();

}  // namespace varek_core
