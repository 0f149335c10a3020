/*
 * Builds a pool of pinned worker groups and routes jobs to them through priority channels. The
 * builder collects group configs, and build() turns them into a core allocation, a
 * CustomSharedState and one thread per allocated worker, in that order, because workers read the
 * state as soon as they start. Spawning takes a job id, enqueues on a group's channels or the
 * global ones, then notifies; the enqueue must come first or a worker going to sleep could miss
 * the job. Shutdown sets a flag, wakes the sleepers and joins the threads.
 */
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
// The channel library synchronises with standalone fences, which g++ flags
// under ThreadSanitizer; tests/tsan.supp explains how that is handled.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "scheduler/custom_scheduler/custom_scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "scheduler/custom_scheduler/channels.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::custom_scheduler";

std::string join_ids(const std::vector<uint64_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// The result indexes ChannelSet::levels, so a priority past the end shares the last level instead
// of being refused.
uint8_t clamp_priority(uint8_t p) { return p < kPriorityLevels ? p : kPriorityLevels - 1; }
}  // namespace

// ---- builder ----

CustomSchedulerBuilder::CustomSchedulerBuilder(std::chrono::steady_clock::time_point epoch, uint64_t core_offset,
                                               uint64_t system_threads, uint64_t receiver_threads)
    : epoch_(epoch), core_offset_(core_offset), system_threads_(system_threads), receiver_threads_(receiver_threads) {}

// Adds group 0, which build() accepts only at position 0. Combining this with with_affinity_groups
// adds a second group 0 and makes build() fatal.
CustomSchedulerBuilder& CustomSchedulerBuilder::with_global_group(uint64_t workers) {
  groups_.push_back(WorkerGroupConfig{workers, 0, kDefaultSpinCount});
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity_groups(WorkerAffinityConfig config,
                                                                     uint64_t total_workers) {
  // A set counts a worker named by two ranges once. With 8 workers and ranges [0,3) and [3,5), 5
  // are covered and 3 remain global.
  std::set<uint64_t> covered;
  for (const auto& [id, range] : config.groups)
    for (uint64_t w = range.start; w < range.end; ++w) covered.insert(w);
  const uint64_t global = total_workers > covered.size() ? total_workers - covered.size() : 0;
  if (global > 0) {
    VLOG_INFO("configuring global worker group", kv("global_worker_count", global));
  } else {
    VLOG_WARN("all workers assigned to ranges; global tasks handled by range workers");
  }
  // Pushed even with a count of 0: it holds position 0, so that range group 1 lands at index 1, as
  // build() requires.
  groups_.push_back(WorkerGroupConfig{global, 0, kDefaultSpinCount});
  for (const auto& [id, range] : config.groups) {
    VLOG_INFO("configuring range group", kv("group_id", id), kv("start", range.start), kv("end", range.end));
    groups_.push_back(WorkerGroupConfig{range.end - range.start, id, kDefaultSpinCount});
  }
  affinity_ = std::move(config);
  return *this;
}

// Sets only the lookup tables and adds no group. Workers mapped to a group that was never added
// stay in group 0.
CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity_config(WorkerAffinityConfig config) {
  affinity_ = std::move(config);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_observers(std::vector<std::shared_ptr<JobObserver>> observers) {
  observers_ = std::move(observers);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_usable_cores(std::vector<uint64_t> cores) {
  usable_cores_ = std::move(cores);
  return *this;
}

// Usable once per builder, since the observers and the affinity config are moved out. Group worker
// counts are requests; the allocation decides how many threads really start.
std::unique_ptr<CustomScheduler> CustomSchedulerBuilder::build() {
  if (groups_.empty()) groups_.push_back(WorkerGroupConfig{0, 0, kDefaultSpinCount});
  uint64_t requested = 0;
  for (const auto& g : groups_) requested += g.worker_count;

  std::unique_ptr<CustomScheduler> sched(new CustomScheduler());
  CoreAllocation& alloc = sched->alloc_;
  // An explicit core list replaces the detected one, which makes the placement reproducible on any
  // machine. The loops below run to alloc.worker_threads, not to `requested`, because the
  // allocator may have changed the count.
  alloc = usable_cores_ ? allocate_cores_from(*usable_cores_, core_offset_, system_threads_, receiver_threads_, requested)
                        : allocate_cores(core_offset_, system_threads_, receiver_threads_, requested);
  VLOG_INFO("custom scheduler core allocation", kv("available_cores", alloc.available_cores.size()),
            kv("system_threads", alloc.system_threads), kv("system_core_start", alloc.system_core_start),
            kv("receiver_threads", alloc.receiver_threads), kv("receiver_core_start", alloc.receiver_core_start),
            kv("worker_threads", alloc.worker_threads), kv("worker_core_start", alloc.worker_core_start),
            kv("main_core", alloc.main_core));

  auto state = std::make_shared<CustomSharedState>();
  state->epoch = epoch_;
  state->observers = JobObservers(std::move(observers_), epoch_);
  // Subtracting this start makes thread positions begin at the first system thread. If system
  // threads start at position 3 and workers at 6, worker 0 has thread position 3.
  state->first_thread_position = alloc.system_core_start;
  state->worker_core_start = alloc.worker_core_start;

  // Groups are indexed by id; configs arrive in id order.
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].group_id != i) fatalf("worker group {} configured at position {}", groups_[i].group_id, i);
    sched->groups_.push_back(CustomScheduler::Group{groups_[i], {}, {}});
    state->groups.push_back(std::make_unique<ChannelSet>());
    state->wakers.push_back(std::make_unique<GroupWaker>());
  }

  // Workers default to group 0. One listed in several groups joins only the first, and a group id
  // outside the configured ones leaves it in group 0.
  std::vector<uint64_t> worker_group(alloc.worker_threads, 0);
  for (uint64_t w = 0; w < alloc.worker_threads; ++w) {
    if (affinity_) {
      auto it = affinity_->worker_to_groups.find(w);
      if (it != affinity_->worker_to_groups.end() && !it->second.empty() && it->second.front() < groups_.size())
        worker_group[w] = it->second.front();
    }
    const uint64_t core = alloc.worker_core(w);
    VLOG_DEBUG("worker-to-group assignment", kv("worker_id", w), kv("group_idx", worker_group[w]), kv("core", core));
    sched->groups_[worker_group[w]].worker_indices.push_back(w);
    sched->groups_[worker_group[w]].core_ids.push_back(core);
  }
  // Filled before any thread starts and only read by the spawn calls afterwards, which is why a
  // plain vector<bool> needs no lock.
  state->group_has_workers.resize(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) state->group_has_workers[i] = !sched->groups_[i].worker_indices.empty();
  // Must precede the thread loop: shutdown() returns early without a state, and destroying a
  // scheduler whose threads are still joinable would terminate the process.
  sched->state_ = state;
  sched->affinity_ = std::move(affinity_);

  for (uint64_t w = 0; w < alloc.worker_threads; ++w) {
    const uint64_t g = worker_group[w];
    const uint64_t core = alloc.worker_core(w);
    const uint64_t spins = groups_[g].spin_count;
    try {
      sched->threads_.emplace_back(run_custom_worker, state, g, w, core, spins);
    } catch (const std::system_error&) {
      fatal("Failed to spawn worker thread");
    }
    const std::string name = fmt::format("worker-{}", w);
    // Linux accepts thread names of at most 15 characters plus the terminator and rejects longer
    // ones, hence the cut.
    pthread_setname_np(sched->threads_.back().native_handle(), name.substr(0, 15).c_str());
  }

  uint64_t assigned = 0;
  for (const auto& g : sched->groups_) {
    const uint64_t id = g.config.group_id;
    // A mismatch is only logged, because an allocation that changed the worker count can cause it.
    // Jobs for a group left empty are rerouted at spawn time.
    if (g.worker_indices.size() != g.config.worker_count) {
      VLOG_WARN("worker count mismatch", kv("group_idx", id), kv("expected", g.config.worker_count),
                kv("actual", g.worker_indices.size()));
      if (g.worker_indices.empty() && id != 0)
        VLOG_WARN("worker group has no workers; its tasks go to the global channels", kv("group_idx", id));
    }
    VLOG_INFO("worker group ready", kv("group_idx", id), kv("actual_workers", g.worker_indices.size()),
              kv("worker_ids", join_ids(g.worker_indices)), kv("core_ids", join_ids(g.core_ids)));
    assigned += g.worker_indices.size();
  }
  // Every worker was put in exactly one group above, so the sizes must add up to the thread count.
  if (assigned != alloc.worker_threads)
    fatalf("Worker assignment mismatch: {} assigned, {} expected", assigned, alloc.worker_threads);
  return sched;
}

// ---- scheduler ----

CustomScheduler::~CustomScheduler() { shutdown(); }

// The id is the counter's value before the add, so the first job gets 0, and node tasks and boxed
// jobs share one numbering. Group 0, an unknown group and a group without workers all lead to the
// global channels.
void CustomScheduler::spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) {
  CustomSharedState& s = *state_;
  desc.job_id = s.total_spawned.fetch_add(1, std::memory_order_relaxed);
  if (s.shutdown.load(std::memory_order_relaxed)) return;  // workers gone: dropped
  const uint8_t p = clamp_priority(priority);
  // A group without workers would never be served: use the global channels.
  if (group != 0 && group < s.groups.size() && s.group_has_workers[group]) {
    s.groups[group]->levels[p].enqueue(Job{std::in_place_type<NodeTaskDesc>, desc});
    s.notify_group(group);
  } else {
    s.global.levels[p].enqueue(Job{std::in_place_type<NodeTaskDesc>, desc});
    s.notify_global();
  }
}

void CustomScheduler::spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work) {
  CustomSharedState& s = *state_;
  const uint64_t id = s.total_spawned.fetch_add(1, std::memory_order_relaxed);
  // On this path `work` is destroyed without being run, so whatever the callable owns is released
  // here, on the spawning side.
  if (s.shutdown.load(std::memory_order_relaxed)) return;
  s.global.levels[clamp_priority(priority)].enqueue(Job{std::in_place_type<BoxedJob>, BoxedJob{meta, id, std::move(work)}});
  s.notify_global();
}

void CustomScheduler::spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta,
                                           BoxedWork work) {
  CustomSharedState& s = *state_;
  // Unlike in spawn_node, group 0 is a valid target here: it means the global group's own channel
  // set, not the global channels. The fallback comes before the id is taken, since
  // spawn_task_with_meta takes one itself and a job must not use up two.
  if (group >= s.groups.size() || !s.group_has_workers[group]) {
    spawn_task_with_meta(priority, meta, std::move(work));
    return;
  }
  const uint64_t id = s.total_spawned.fetch_add(1, std::memory_order_relaxed);
  if (s.shutdown.load(std::memory_order_relaxed)) return;
  s.groups[group]->levels[clamp_priority(priority)].enqueue(
      Job{std::in_place_type<BoxedJob>, BoxedJob{meta, id, std::move(work)}});
  s.notify_group(group);
}

void CustomScheduler::set_node_executor(NodeExecutor executor) {
  install_node_executor(state_->executor, std::move(executor));
}

// The range is looked up as a key, not by overlap: with only [0,4) configured, a request for [0,2)
// yields 0. Every failed lookup also gives 0, which spawn_node sends to the global channels.
uint64_t CustomScheduler::get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
  if (!affinity_ || !spec) return 0;
  const WorkerRange* r = spec->range();
  if (!r) return 0;
  auto it = affinity_->range_to_group.find(*r);
  return it == affinity_->range_to_group.end() ? 0 : it->second;
}

// Lets a worker that waits inside one job run another meanwhile. It takes at most one job per call
// and runs it nested on the caller's stack. False means nothing was run, so the caller has to keep
// waiting or retry.
bool CustomScheduler::help_while_waiting() {
  CurrentWorker& me = CURRENT_CUSTOM_WORKER;
  CustomSharedState& s = *state_;
  // The thread-local state pointer tells whether the caller is a worker of this very scheduler;
  // other threads, including workers of another instance, have no group here to poll.
  if (me.state != &s || s.shutdown.load(std::memory_order_relaxed)) return false;
  Job job;
  if (!s.try_take(*me.group, job)) return false;
  s.run_job(job);
  return true;
}

// The flag is set before the wake-up so that a woken worker can see it. A second call finds no
// threads left, so an explicit shutdown followed by the destructor is fine. Do not call it from a
// worker, which would then join itself. The state is kept, so the counters stay readable.
void CustomScheduler::shutdown() {
  if (!state_) return;
  state_->shutdown.store(true, std::memory_order_release);
  state_->wake_everyone();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool CustomScheduler::stopping() const { return state_->shutdown.load(std::memory_order_acquire); }

uint64_t CustomScheduler::group_count() const { return groups_.size(); }

std::vector<uint64_t> CustomScheduler::group_workers(uint64_t group) const {
  return group < groups_.size() ? groups_[group].worker_indices : std::vector<uint64_t>{};
}

// Counts the ids handed out, including those of jobs dropped because shutdown had begun.
uint64_t CustomScheduler::total_spawned() const { return state_->total_spawned.load(std::memory_order_relaxed); }
uint64_t CustomScheduler::total_completed() const {
  return state_->total_completed.load(std::memory_order_acquire);
}
std::chrono::steady_clock::time_point CustomScheduler::epoch() const { return state_->epoch; }

}  // namespace varek_core
