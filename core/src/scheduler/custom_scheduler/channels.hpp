#pragma once
// Internals of the custom scheduler shared by the scheduler object and its
// workers: jobs, per-priority channel sets, the wake-up primitive and the
// shared state. Not for use outside scheduler/custom_scheduler/.

#include <concurrentqueue/concurrentqueue.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "scheduler/boxed_work.hpp"
#include "scheduler/task_types.hpp"
#include "scheduler/job_observer.hpp"

namespace varek_core {

struct BoxedJob {
  std::optional<TaskMeta> meta;
  uint64_t job_id = 0;
  BoxedWork work;
};

// A typed node task travels by value; a boxed job carries its callable.
using Job = std::variant<NodeTaskDesc, BoxedJob>;

// Three unbounded lock-free MPMC channels, one per priority level (0 first).
struct ChannelSet {
  std::array<moodycamel::ConcurrentQueue<Job>, 3> levels;
};

// Eventcount that lets producers wake a sleeping worker of one group.
//
// Contract: a worker announces itself with prepare() (counted as a sleeper),
// re-checks its channels, then either cancel()s or sleep()s with the ticket
// prepare() returned. A producer enqueues first and then checks has_sleepers()
// and calls wake_one().
// While nobody sleeps a producer pays one read-modify-write on the count.
// No wake-up is lost: a producer that sees no sleeper enqueued before the
// worker's announcement, so the worker's re-check finds the job; a producer
// that sees a sleeper bumps the epoch, which makes a pending sleep() return.
// While one wake-up is in flight (`pending_`), further producers skip theirs;
// every worker takes the flag (acq_rel) in prepare() and cancel(), which
// publishes the skipped producers' jobs to its next look at the channels.
class alignas(64) GroupWaker {
 public:
  uint32_t prepare(std::atomic<uint32_t>& total_sleepers);
  void cancel(std::atomic<uint32_t>& total_sleepers);
  // Sleeps until notified or `timeout` passed (spurious returns are fine).
  void sleep(uint32_t ticket, std::chrono::microseconds timeout, std::atomic<uint32_t>& total_sleepers);

  // Producer side, after the enqueue (see CustomSharedState::notify_group).
  bool has_sleepers() { return sleepers_.fetch_add(0, std::memory_order_seq_cst) != 0; }
  void wake_one();
  void wake_all();

 private:
  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> pending_{false};  // a wake-up was sent and not yet taken
};

struct CustomSharedState {
  ChannelSet global;
  // Indexed by group id; entry 0 is the global group's own set.
  std::vector<std::unique_ptr<ChannelSet>> groups;
  std::vector<std::unique_ptr<GroupWaker>> wakers;  // one per group
  std::vector<bool> group_has_workers;
  alignas(64) std::atomic<uint32_t> total_sleepers{0};

  std::chrono::steady_clock::time_point epoch;
  alignas(64) std::atomic<uint64_t> total_spawned{0};
  alignas(64) std::atomic<uint64_t> total_completed{0};
  JobObservers observers;
  // A worker's thread position (JobObserver::worker_started) is its core
  // position minus the system threads' first position: positions, not core
  // ids, so record sinks stay dense when the usable core ids have gaps.
  uint64_t first_thread_position = 0;
  uint64_t worker_core_start = 0;
  std::atomic<NodeExecutor*> executor{nullptr};  // set once
  alignas(64) std::atomic<bool> shutdown{false};

  ~CustomSharedState() { delete executor.load(); }

  // Wakes a worker that polls group `g`'s set (global: any worker).
  void notify_group(uint64_t g);
  void notify_global();
  void wake_everyone();

  // One non-blocking pass over a worker's six channels in poll order.
  bool try_take(ChannelSet& group, Job& out);
  void run_job(Job& job);
};

// Worker thread body.
void run_custom_worker(std::shared_ptr<CustomSharedState> state, uint64_t group_id, uint64_t index, uint64_t core,
                       uint64_t spin_count);

// The custom-scheduler worker the calling thread is, if any.
struct CurrentWorker {
  CustomSharedState* state = nullptr;
  ChannelSet* group = nullptr;
};
extern thread_local CurrentWorker CURRENT_CUSTOM_WORKER;

}  // namespace varek_core
