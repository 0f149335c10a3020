#pragma once
// The scheduler the runtime sees: one interface, two implementations (the
// custom priority scheduler and the work-stealing pool), chosen by
// create_scheduler() from the command line. Where the two behave
// differently, a query says how (helps_in_place). Records and other
// observers hook in as JobObservers; no implementation knows about them.
//
// Who may call what: spawn_*, help_while_waiting, the counters and the
// queries from any thread at any time; set_node_executor once, before the
// first node task; shutdown and write_record from a thread that is not one
// of the scheduler's workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/worker_range.hpp"
#include "scheduler/boxed_work.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/job_observer.hpp"
#include "scheduler/task_types.hpp"
#include "scheduler/worker_affinity.hpp"
#include "telemetry/async_recorder.hpp"

namespace varek_core {

class SchedulerRecords;

enum class SchedulerKind : uint8_t { PoolFifo = 0, Pool = 1, Custom = 2 };

struct SchedulerConfig {
  std::optional<WorkerAffinityConfig> affinity;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  uint64_t core_offset = 0;
  uint64_t workers = 1;
  uint64_t system_threads = 1;
  uint64_t receiver_threads = 0;
  // Scheduler records: hooked in as an observer, into `recorder` (one is
  // created when none is given).
  bool record = false;
  std::shared_ptr<AsyncRecorder> recorder;
  std::vector<std::shared_ptr<JobObserver>> observers;  // besides the records
  uint8_t kind = 1;  // 0: pool, FIFO; 1: pool, default order; 2: custom
  // Tests only: replaces the process's affinity mask as the list of usable cores.
  std::optional<std::vector<uint64_t>> usable_cores;
};

class Scheduler {
 public:
  virtual ~Scheduler();
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A node task, run by the node executor (installed once, before the first
  // node task; tasks spawned without one are dropped). Custom: by value
  // through `group`'s channel of `priority`; pool: a job small enough to
  // need no allocation, without group or priority. Observed when `desc.record`.
  virtual void spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) = 0;
  virtual void set_node_executor(NodeExecutor executor) = 0;

  // A wrapped job, observed when it has `meta`. Custom: the global channels
  // of `priority`; pool: the priority is ignored.
  virtual void spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work) = 0;
  // Custom: `group`'s own channel set; pool: as spawn_task_with_meta.
  virtual void spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta,
                                    BoxedWork work) = 0;

  // The worker group serving a use_workers range (pool: always 0).
  virtual uint64_t get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const = 0;

  // Lets a worker whose task waits for a result run queued work meanwhile.
  // False on threads that are not this scheduler's workers, or when there is
  // nothing to do.
  virtual bool help_while_waiting() = 0;
  // Whether help_while_waiting runs the queued job nested on the waiting
  // task's stack and returns to it on the same thread (custom); the pool
  // suspends the waiting task, which may resume on another thread.
  virtual bool helps_in_place() const = 0;

  // Stops accepting work and joins the workers. Idempotent.
  virtual void shutdown() = 0;
  virtual bool stopping() const = 0;  // shutdown has begun

  virtual const CoreAllocation& allocation() const = 0;
  virtual uint64_t total_spawned() const = 0;
  virtual uint64_t total_completed() const = 0;  // a job counts once its observers saw it
  virtual std::chrono::steady_clock::time_point epoch() const = 0;

  std::optional<uint64_t> main_core() const { return allocation().main_core; }
  uint64_t worker_count() const { return allocation().worker_threads; }
  // Nanoseconds since the scheduler's epoch (record and enqueue times).
  u128 epoch_ns_now() const { return nanos_since(epoch()); }

  // The records' recorder, when create_scheduler hooked records in.
  const std::shared_ptr<AsyncRecorder>& recorder() const;
  // Waits (at most 5 s) for the jobs still running, so their rows are in, and
  // writes the records. Without records: nothing.
  void write_record(const std::string& path);

 private:
  friend std::shared_ptr<Scheduler> create_scheduler(SchedulerConfig config);
  std::shared_ptr<SchedulerRecords> records_;

 protected:
  // Stores `executor` in `slot` unless one is there already (then warns);
  // the implementation frees it with itself.
  static void install_node_executor(std::atomic<NodeExecutor*>& slot, NodeExecutor executor);
};

// Kind 0/1: pool (FIFO for 0); kind 2: custom. The pool ignores `affinity`.
std::shared_ptr<Scheduler> create_scheduler(SchedulerConfig config);

}  // namespace varek_core
