#include "runtime/local_run.hpp"

#include "runtime/dispatch.hpp"
#include "scheduler/scheduler.hpp"
#include "runtime/scratch.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {
namespace {

// Newest last. Capacity grows during the first frames and is kept.
std::vector<NodeInfo>& local_queue() { return scratch().local_run; }

}  // namespace

void keep_or_dispatch(SharedData& sd, std::vector<NodeInfo>& tasks, uint32_t gen, bool frame_start) {
  if (tasks.empty()) return;
  if (!keeps_local(sd)) {
    dispatch_nodes(sd, tasks);
    tasks.clear();
    return;
  }
  const size_t keep = sd.config.workers == 1 ? tasks.size() : 1;
  const size_t first = tasks.size() - keep;
  if (frame_start) {
    // In order, behind everything kept (take_local moves them up when the rest ran out).
    std::vector<NodeInfo>& later = scratch().local_next;
    for (size_t k = first; k < tasks.size(); ++k) {
      later.push_back(tasks[k]);
      later.back().gen = gen;
    }
  } else {
    // Kept in reverse so that the first task runs first.
    std::vector<NodeInfo>& kept = local_queue();
    for (size_t k = tasks.size(); k-- > first;) {
      kept.push_back(tasks[k]);
      kept.back().gen = gen;
    }
  }
  tasks.resize(first);
  dispatch_nodes(sd, tasks);
  tasks.clear();
}

std::optional<NodeInfo> keep_or_dispatch_next(SharedData& sd, std::vector<NodeInfo>& tasks, uint32_t gen) {
  if (tasks.empty()) return std::nullopt;
  const size_t keep = sd.config.workers == 1 ? tasks.size() : 1;
  const size_t first = tasks.size() - keep;
  NodeInfo next = tasks[first];
  next.gen = gen;
  std::vector<NodeInfo>& kept = local_queue();
  for (size_t k = tasks.size(); k-- > first + 1;) {
    kept.push_back(tasks[k]);
    kept.back().gen = gen;
  }
  if (first != 0) {
    tasks.resize(first);
    dispatch_nodes(sd, tasks);
  }
  tasks.clear();
  return next;
}

bool start_kept_frames(SharedData& sd) {
  ThreadScratch& ts = scratch();
  if (ts.local_next.empty()) return false;
  // Jobs spawned and not finished beyond one per worker (the running ones) are queued.
  const SchedulerImpl& sched = *sd.exec.scheduler;
  const uint64_t finished = sched.total_completed();  // first: the difference cannot wrap
  if (sched.total_spawned() - finished > sd.config.workers) {
    // Through the resolution threads, which queue them behind what they
    // queued before (a queue orders the items of one producer only; a
    // worker's own spawns may be taken first and starve older frames).
    for (const NodeInfo& t : ts.local_next) respawn_task(sd, t, 0);
    ts.local_next.clear();
    return false;
  }
  ts.local_run.assign(ts.local_next.rbegin(), ts.local_next.rend());  // first one on top
  ts.local_next.clear();
  return true;
}

void flush_local_run(SharedData& sd) {
  ThreadScratch& ts = scratch();
  for (const NodeInfo& t : ts.local_run) spawn_keeping_gen(sd, t, 0);
  for (const NodeInfo& t : ts.local_next) spawn_keeping_gen(sd, t, 0);
  ts.local_run.clear();
  ts.local_next.clear();
  settle_owed_completions(sd);
}

void drop_local_run() {
  scratch().local_run.clear();
  scratch().local_next.clear();
}

}  // namespace varek_core
