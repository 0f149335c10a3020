#include "runtime/local_run.hpp"

#include <algorithm>

#include "runtime/dispatch.hpp"
#include "scheduler/scheduler.hpp"
#include "runtime/scratch.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {
namespace {

// Newest last. Capacity grows during the first frames and is kept.
TaskStack& local_queue() { return scratch().local_run; }

// Hands kept start tasks to the resolution threads with runs of instances of
// one node (same slot and generation, consecutive indexes) as bulk tasks, one
// per worker at most: a restarted frame then costs a few hand-offs, not one
// per start instance (with a frame of 64 start instances and several frames
// in flight, per-instance hand-offs cost more than the frames' work).
void respawn_coalesced(SharedData& sd, const std::vector<NodeInfo>& tasks) {
  const uint64_t workers = std::max<uint64_t>(1, sd.config.workers);
  size_t k = 0;
  while (k < tasks.size()) {
    const NodeInfo& head = tasks[k];
    size_t end = k + 1;
    uint64_t len = head.count;
    while (end < tasks.size() && !head.is_post && tasks[end].node == head.node && tasks[end].slot == head.slot &&
           tasks[end].gen == head.gen && !tasks[end].is_post && tasks[end].index == head.index + len) {
      len += tasks[end].count;
      ++end;
    }
    const uint64_t chunks = std::min<uint64_t>(workers, len);
    NodeInfo t = head;
    uint64_t start = head.index;
    for (uint64_t c = 0; c < chunks; ++c) {
      t.index = start;
      t.count = len / chunks + (c < len % chunks ? 1 : 0);
      respawn_task(sd, t, 0);
      start += t.count;
    }
    k = end;
  }
}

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
    TaskStack& kept = local_queue();
    for (size_t k = tasks.size(); k-- > first;) {
      NodeInfo& t = kept.emplace();
      t = tasks[k];
      t.gen = gen;
    }
  }
  tasks.resize(first);
  dispatch_nodes(sd, tasks);
  tasks.clear();
}

bool start_kept_frames(SharedData& sd) {
  ThreadScratch& ts = scratch();
  if (ts.local_next.empty()) return false;
  // Jobs spawned and not finished beyond one per worker (the running ones) are queued.
  const Scheduler& sched = *sd.exec.scheduler;
  const uint64_t finished = sched.total_completed();  // first: the difference cannot wrap
  // The first frames are numbered but not all queued yet (their thread may
  // be preempted in between): the sole worker waits for them in its queue,
  // as for queued work, rather than run later frames first.
  if (sd.cache.sole_worker && sd.slot_data.unqueued_start_tasks.load(std::memory_order_acquire) != 0) return false;
  if (sched.total_spawned() - finished > sd.config.workers) {
    // The sole worker runs the queued work first and keeps these: it is the
    // only consumer, so it returns here after each queued job, and once the
    // queue is empty it starts them, in the order their frames restarted.
    // Frames then keep flowing through this worker with no hand-off.
    if (sd.cache.sole_worker) return false;
    // Several workers: through the resolution threads, which queue them
    // behind what they queued before (a queue orders the items of one
    // producer only; a worker's own spawns may be taken first and starve
    // older frames), since another worker may take the last queued job.
    respawn_coalesced(sd, ts.local_next);
    ts.local_next.clear();
    return false;
  }
  ts.local_run.clear();
  for (size_t k = ts.local_next.size(); k-- > 0;) ts.local_run.push(ts.local_next[k]);  // first one on top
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
