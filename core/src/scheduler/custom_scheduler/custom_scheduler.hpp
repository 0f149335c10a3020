#pragma once
// CustomScheduler: a fixed set of pinned "worker-{}" threads pulling jobs from
// lock-free channels, no work stealing.
//
// Workers form groups: group 0 is the global group, and each use_workers
// range has its own group. Every group and the scheduler as a whole own three
// channels, one per priority level (0 first). A worker of group G polls, in
// order: G/0, G/1, global/0, global/1, G/2, global/2; it spins 64 times with a
// pause hint when all are empty, then sleeps at most 500 us. Producers wake a
// sleeping worker, so queued work never waits for that deadline.
//
// Thread safety: as the Scheduler interface says. Observers are fixed by
// the builder, before the workers start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/boxed_work.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/job_observer.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/task_types.hpp"
#include "scheduler/worker_affinity.hpp"

namespace varek_core {

inline constexpr uint64_t kDefaultSpinCount = 64;
inline constexpr uint8_t kPriorityLevels = 3;

// Group of a custom-scheduler worker thread (its index and core are in its ThreadRole).
struct WorkerState {
  uint64_t group = kNotAWorker;
};
extern thread_local WorkerState WORKER_STATE;

struct WorkerGroupConfig {
  uint64_t worker_count = 0;
  uint64_t group_id = 0;
  uint64_t spin_count = kDefaultSpinCount;
};

struct CustomSharedState;  // channels, counters, executor; shared with the workers
class CustomScheduler;

class CustomSchedulerBuilder {
 public:
  CustomSchedulerBuilder(std::chrono::steady_clock::time_point epoch, uint64_t core_offset, uint64_t system_threads,
                         uint64_t receiver_threads);

  // One global group of `workers` workers (no ranges).
  CustomSchedulerBuilder& with_global_group(uint64_t workers);
  // The global group (workers not covered by a range) plus one group per range.
  CustomSchedulerBuilder& with_affinity_groups(WorkerAffinityConfig config, uint64_t total_workers);
  // Keeps an affinity config without adding groups (it has no ranges).
  CustomSchedulerBuilder& with_affinity_config(WorkerAffinityConfig config);
  CustomSchedulerBuilder& with_observers(std::vector<std::shared_ptr<JobObserver>> observers);
  // Replaces the usable-core list read from the affinity mask (for tests).
  CustomSchedulerBuilder& with_usable_cores(std::vector<uint64_t> cores);

  const std::vector<WorkerGroupConfig>& groups() const { return groups_; }

  // Allocates cores and starts the workers.
  std::unique_ptr<CustomScheduler> build();

 private:
  std::vector<WorkerGroupConfig> groups_;
  std::optional<WorkerAffinityConfig> affinity_;
  std::chrono::steady_clock::time_point epoch_;
  uint64_t core_offset_, system_threads_, receiver_threads_;
  std::vector<std::shared_ptr<JobObserver>> observers_;
  std::optional<std::vector<uint64_t>> usable_cores_;
};

class CustomScheduler final : public Scheduler {
 public:
  ~CustomScheduler() override;  // shutdown()

  // Node task on `group`'s channel of `priority` (group 0 or an unknown
  // group: the global channels). Writes desc.job_id.
  void spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) override;
  // Boxed job on the global channels.
  void spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work) override;
  // Boxed job on `group`'s own channel set (group 0 included). Falls back to
  // the global channels for an unknown group, or for group 0 when the global
  // group has no workers (nobody would read its set).
  void spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta,
                            BoxedWork work) override;

  void set_node_executor(NodeExecutor executor) override;
  uint64_t get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const override;

  // Runs at most one queued job from the calling worker's six channels (in
  // poll order). For a task that waits on a result another queued task will
  // produce. Returns false on non-workers of this scheduler or when nothing
  // is queued. The job runs nested on this thread: the caller must not hold
  // per-thread scratch state across the call.
  bool help_while_waiting() override;
  bool helps_in_place() const override { return true; }

  void shutdown() override;
  bool stopping() const override;

  const CoreAllocation& allocation() const override { return alloc_; }
  uint64_t group_count() const;                       // including group 0
  std::vector<uint64_t> group_workers(uint64_t group) const;  // worker indices serving `group`
  uint64_t total_spawned() const override;
  uint64_t total_completed() const override;
  std::chrono::steady_clock::time_point epoch() const override;

 private:
  friend class CustomSchedulerBuilder;
  struct Group {
    WorkerGroupConfig config;
    std::vector<uint64_t> worker_indices;
    std::vector<uint64_t> core_ids;
  };
  CustomScheduler() = default;

  CoreAllocation alloc_;
  std::optional<WorkerAffinityConfig> affinity_;
  std::vector<Group> groups_;
  std::vector<std::thread> threads_;
  std::shared_ptr<CustomSharedState> state_;
};

}  // namespace varek_core
