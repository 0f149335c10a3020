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
// Thread safety: as the Scheduler interface says.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/boxed_work.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/job_observer.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {

struct PoolSchedulerOptions {
  std::chrono::steady_clock::time_point epoch;
  uint64_t core_offset = 0;
  uint64_t workers = 1;
  uint64_t system_threads = 1;
  uint64_t receiver_threads = 0;
  std::vector<std::shared_ptr<JobObserver>> observers;
  bool fifo = false;
  std::optional<std::vector<uint64_t>> usable_cores;  // tests: replaces the affinity mask
};

class PoolScheduler final : public Scheduler {
 public:
  explicit PoolScheduler(PoolSchedulerOptions options);
  ~PoolScheduler() override;  // shutdown()

  // A job small enough that submitting it allocates nothing, which leaves
  // `desc.function` null when the task's numbers fit its compact form (the
  // executor then looks the node's function up). Group and priority do not
  // apply.
  void spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) override;
  void set_node_executor(NodeExecutor executor) override;
  // The priority and the group do not apply.
  void spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work) override;
  void spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta,
                            BoxedWork work) override;
  uint64_t get_affinity_group(const std::optional<WorkerRangeSpec>&) const override { return 0; }

  // Lets this pool thread run other queued tasks while the calling task waits
  // (the task is suspended and resumed later, possibly on another pool
  // thread: re-read thread-locals after the call). Returns false on threads
  // outside the pool.
  bool help_while_waiting() override;
  bool helps_in_place() const override { return false; }

  // Stops accepting work, drops tasks not yet started and waits for the
  // running ones. Idempotent.
  void shutdown() override;
  bool stopping() const override;

  const CoreAllocation& allocation() const override;
  uint64_t total_spawned() const override;
  uint64_t total_completed() const override;
  bool fifo() const;
  std::chrono::steady_clock::time_point epoch() const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varek_core
