#pragma once
// The scheduler the runtime sees: either the custom priority scheduler or the
// work-stealing pool, chosen by create_scheduler() from the command line.
// Callers use one set of operations for both; where the two behave
// differently, a query says how (helps_in_place).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "scheduler/boxed_work.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"
#include "scheduler/task_types.hpp"
#include "scheduler/worker_affinity.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {

enum class SchedulerKind : uint8_t { PoolFifo = 0, Pool = 1, Custom = 2 };

struct SchedulerConfig {
  std::optional<WorkerAffinityConfig> affinity;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  uint64_t core_offset = 0;
  uint64_t workers = 1;
  std::shared_ptr<AsyncRecorder> recorder;
  uint64_t system_threads = 1;
  uint64_t receiver_threads = 0;
  std::shared_ptr<WorkerHook> worker_hook;
  bool record = false;
  uint8_t kind = 1;  // 0: pool, FIFO; 1: pool, default order; 2: custom
  // Tests only: replaces the process's affinity mask as the list of usable cores.
  std::optional<std::vector<uint64_t>> usable_cores;
};

class SchedulerImpl {
 public:
  explicit SchedulerImpl(std::unique_ptr<CustomScheduler> s);
  explicit SchedulerImpl(std::unique_ptr<PoolScheduler> s);
  ~SchedulerImpl();  // shuts the scheduler down

  CustomScheduler* custom() { return custom_.get(); }
  PoolScheduler* pool() { return pool_.get(); }
  bool is_custom() const { return custom_ != nullptr; }

  // A node task, run by the node executor (installed once, before the first
  // node task; tasks spawned without one are dropped). Custom: by value
  // through `group`'s channel of `priority`; pool: a job small enough to
  // need no allocation, which leaves `desc.function` null when the task's
  // numbers fit its compact form (the executor then looks the node's
  // function up), without group or priority. Recorded when `desc.record`.
  void spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc);
  void set_node_executor(NodeExecutor executor);

  // Submit a wrapped task: custom: global channels of `priority`; pool: the
  // priority is ignored.
  void spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work);
  // Custom: `group`'s own channel set (see CustomScheduler); pool: as above.
  void spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work);

  uint64_t get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const;  // pool: 0
  void write_record(const std::string& path);

  // See CustomScheduler/PoolScheduler::help_while_waiting.
  bool help_while_waiting();
  // Whether help_while_waiting runs the queued job nested on the waiting
  // task's stack and returns to it on the same thread (custom); the pool
  // suspends the waiting task, which may resume on another thread.
  bool helps_in_place() const { return is_custom(); }

  const CoreAllocation& allocation() const;
  std::optional<uint64_t> main_core() const;
  uint64_t worker_count() const;
  uint64_t total_spawned() const;
  uint64_t total_completed() const;
  // Nanoseconds since the scheduler's epoch (record and enqueue times).
  u128 epoch_ns_now() const;
  std::chrono::steady_clock::time_point epoch() const;
  const std::shared_ptr<AsyncRecorder>& recorder() const;

  void shutdown();

 private:
  std::unique_ptr<CustomScheduler> custom_;
  std::unique_ptr<PoolScheduler> pool_;
  std::atomic<NodeExecutor*> pool_executor_{nullptr};  // pool: the node executor, freed with the scheduler
};

// Kind 0/1: pool (FIFO for 0); kind 2: custom. The pool ignores `affinity`.
std::shared_ptr<SchedulerImpl> create_scheduler(SchedulerConfig config);

}  // namespace varek_core
