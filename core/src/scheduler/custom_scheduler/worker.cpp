// Worker loop, job execution and wake-ups of the custom scheduler.

#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
// The channel library synchronises with standalone fences, which g++ flags
// under ThreadSanitizer; tests/tsan.supp explains how that is handled.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <climits>
#include <ctime>

#include "common/cpu_relax.hpp"
#include "common/event_count.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/channels.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"

namespace varek_core {

thread_local WorkerState WORKER_STATE;
thread_local CurrentWorker CURRENT_CUSTOM_WORKER;

namespace {

constexpr auto kSleepBound = std::chrono::microseconds(500);
constexpr auto kLongestSleep = std::chrono::microseconds(32000);

}  // namespace

// ---- GroupWaker ----

uint32_t GroupWaker::prepare(std::atomic<uint32_t>& total_sleepers) {
  // Group count first: a producer that sees total_sleepers > 0 must also find
  // the group that holds the sleeper.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  total_sleepers.fetch_add(1, std::memory_order_seq_cst);
  // Taking the flag makes every job whose producer skipped its wake-up
  // (because the flag was up) visible to the caller's re-check.
  pending_.exchange(false, std::memory_order_acq_rel);
  return epoch_.load(std::memory_order_seq_cst);
}

void GroupWaker::cancel(std::atomic<uint32_t>& total_sleepers) {
  pending_.exchange(false, std::memory_order_acq_rel);
  total_sleepers.fetch_sub(1, std::memory_order_relaxed);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void GroupWaker::sleep(uint32_t ticket, std::chrono::microseconds timeout, std::atomic<uint32_t>& total_sleepers) {
  if (epoch_.load(std::memory_order_acquire) == ticket) futex_wait_for(&epoch_, ticket, timeout);
  cancel(total_sleepers);
}

void GroupWaker::wake_one() {
  // One wake-up in flight is enough: the woken worker takes the flag before it
  // looks at the channels again, so later producers need no system call.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_n(&epoch_, 1);
}

void GroupWaker::wake_all() {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_n(&epoch_, INT_MAX);
}

// ---- CustomSharedState ----

// Producers read the sleeper counts with a read-modify-write (adding 0), not
// a plain load: an RMW always reads the latest value and orders the enqueue
// before it (store-load), and it synchronises with the sleeper's own RMW, so
// a worker that announced itself later is guaranteed to see the job in its
// re-check. A standalone fence would do the same on x86 but is invisible to
// ThreadSanitizer.
void CustomSharedState::notify_group(uint64_t g) {
  GroupWaker& w = *wakers[g];
  if (w.has_sleepers()) w.wake_one();
}

void CustomSharedState::notify_global() {
  if (total_sleepers.fetch_add(0, std::memory_order_seq_cst) == 0) return;
  for (auto& w : wakers) {
    if (w->has_sleepers()) {
      w->wake_one();
      return;
    }
  }
}

void CustomSharedState::wake_everyone() {
  for (auto& w : wakers) w->wake_all();
}

bool CustomSharedState::try_take(ChannelSet& g, Job& out) {
  return g.levels[0].try_dequeue(out) || g.levels[1].try_dequeue(out) || global.levels[0].try_dequeue(out) ||
         global.levels[1].try_dequeue(out) || g.levels[2].try_dequeue(out) || global.levels[2].try_dequeue(out);
}

void CustomSharedState::run_job(Job& job) {
  if (auto* boxed = std::get_if<BoxedJob>(&job)) {
    ObservedJob observed;
    if (boxed->meta) observed = {boxed->meta->slot, boxed->job_id, boxed->meta->task_id, boxed->meta->index};
    observers.run(boxed->meta ? &observed : nullptr, [&] { boxed->work(); });
    boxed->work.reset();  // release the captures now, not at the next job
  } else {
    const NodeTaskDesc& desc = std::get<NodeTaskDesc>(job);
    if (NodeExecutor* exec = executor.load(std::memory_order_acquire)) {
      const ObservedJob observed{desc.task.slot, desc.job_id, desc.task.node, desc.task.index};
      observers.run(desc.record ? &observed : nullptr, [&] { (*exec)(desc); });
    }
  }
  total_completed.fetch_add(1, std::memory_order_release);  // after the job's record
}

// ---- worker loop ----

void run_custom_worker(std::shared_ptr<CustomSharedState> state, uint64_t group_id, uint64_t index, uint64_t core,
                       uint64_t spin_count) {
  CustomSharedState& s = *state;
  pin_current_thread(core);
  THIS_THREAD = ThreadRole{ThreadKind::Worker, index, core, kNotAWorker};
  WORKER_STATE = WorkerState{group_id};
  ChannelSet& g = *s.groups[group_id];
  GroupWaker& waker = *s.wakers[group_id];
  CURRENT_CUSTOM_WORKER = CurrentWorker{&s, &g};
  const uint64_t position = s.worker_core_start + index;
  s.observers.worker_started(index, position >= s.first_thread_position ? position - s.first_thread_position
                                                                       : kNotAWorker);

  Job job;
  // Producers wake a sleeper; the bound only limits the cost of a missed
  // wake. It doubles while sleeps find nothing, so an idle worker wakes a few
  // dozen times a second instead of two thousand.
  auto sleep_bound = kSleepBound;
  while (!s.shutdown.load(std::memory_order_acquire)) {
    bool found = s.try_take(g, job);
    for (uint64_t i = 0; !found && i < spin_count; ++i) {
      cpu_relax();
      found = s.try_take(g, job);
    }
    if (!found) {
      const uint32_t ticket = waker.prepare(s.total_sleepers);
      if (s.try_take(g, job) || s.shutdown.load(std::memory_order_acquire)) {
        waker.cancel(s.total_sleepers);
      } else {
        waker.sleep(ticket, sleep_bound, s.total_sleepers);
        sleep_bound = std::min(sleep_bound * 2, kLongestSleep);
        continue;  // back to the shutdown check
      }
      if (s.shutdown.load(std::memory_order_acquire)) break;
    }
    sleep_bound = kSleepBound;
    s.run_job(job);
  }

  s.observers.worker_stopped(index);
  CURRENT_CUSTOM_WORKER = CurrentWorker{};
}

}  // namespace varek_core
