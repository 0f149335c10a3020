#pragma once
// PoolScheduler: oneTBB's work-stealing scheduler in a task_arena whose
// threads are pinned to the allocated worker cores.
//
// Submission orders:
//  - FIFO: every task goes through one first-in-first-out queue (per
//    submitting thread the start order is the submission order);
//  - default: from a pool thread onto that thread's own deque (newest first
//    for it, stolen oldest first by others); from other threads into the
//    arena's shared queue.
// Thread safety: everything may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/boxed_work.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/task_types.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {

struct PoolSchedulerOptions {
  std::chrono::steady_clock::time_point epoch;
  uint64_t core_offset = 0;
  uint64_t workers = 1;
  uint64_t system_threads = 1;
  uint64_t receiver_threads = 0;
  std::shared_ptr<AsyncRecorder> recorder;  // used only when `record`
  std::shared_ptr<WorkerHook> hook;
  bool record = false;
  bool fifo = false;
  std::optional<std::vector<uint64_t>> usable_cores;  // tests: replaces the affinity mask
};

class PoolScheduler {
 public:
  explicit PoolScheduler(PoolSchedulerOptions options);
  ~PoolScheduler();  // shutdown()
  PoolScheduler(const PoolScheduler&) = delete;
  PoolScheduler& operator=(const PoolScheduler&) = delete;

  void spawn_task_with_meta(std::optional<TaskMeta> meta, BoxedWork work);
  void write_record(const std::string& path);

  // Lets this pool thread run other queued tasks while the calling task waits
  // (the task is suspended and resumed later, possibly on another pool
  // thread: re-read thread-locals after the call). Returns false on threads
  // outside the pool.
  bool help_while_waiting();

  // Stops accepting work, drops tasks not yet started and waits for the
  // running ones. Idempotent.
  void shutdown();
  bool stopping() const;  // shutdown has begun

  const CoreAllocation& allocation() const;
  std::optional<uint64_t> main_core() const;
  uint64_t total_spawned() const;
  uint64_t total_completed() const;
  bool fifo() const;
  std::chrono::steady_clock::time_point epoch() const;
  const std::shared_ptr<AsyncRecorder>& recorder() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varek_core
