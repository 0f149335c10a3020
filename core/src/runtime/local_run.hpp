#pragma once
// Worker-local run queue: ready tasks a worker keeps and runs itself instead
// of sending them through the scheduler.
//
// A task's successors usually become ready on the worker that ran it. With
// one worker, every such task is kept (a chain or a frame then never leaves
// the core, and costs no queue operation); with several, the worker keeps one
// and sends the rest, so the others get work at once. The outermost task on
// the worker's stack drains the queue (run_task), newest first.
//
// Only when nothing observes the scheduler's order or the dispatch step
// (GraphCache::local_run: no timing, no records, one priority level, no
// worker ranges). A task that must wait for a result first hands the kept
// tasks to the scheduler (flush_local_run), since the result may be among them.
//
// Who may call what: everything here touches only the calling thread's queue;
// call it on a worker thread inside run_task.

#include <cstdint>
#include <vector>

#include "common/node_info.hpp"
#include "common/thread_role.hpp"
#include "runtime/scratch.hpp"
#include "runtime/shared_data.hpp"

namespace varek_core {

// Whether the calling thread may keep tasks now (inline: asked once per task).
inline bool keeps_local(const SharedData& sd) { return sd.cache.local_run && EXEC_DEPTH == 1 && is_worker(); }

// Keeps what it may of `tasks` (stamped with `gen`, their slot's current
// generation) and dispatches the rest; `tasks` is left empty. `frame_start`:
// the start tasks of a frame this worker just started; they run after every
// task already kept, so frames in flight finish before new ones begin (kept
// newest first, a restarted frame would bury an older frame's tasks for as
// long as frames keep restarting).
void keep_or_dispatch(SharedData& sd, std::vector<NodeInfo>& tasks, uint32_t gen, bool frame_start = false);

// Takes the next kept task; false when there is none (inline: once per task).
inline bool take_local(NodeInfo& out) {
  TaskStack& kept = scratch().local_run;
  if (kept.empty()) return false;
  kept.pop_into(out);
  return true;
}

// When the kept tasks ran out: moves the start tasks of the frames this worker
// started up, unless the scheduler holds queued work, which then goes first
// so that no frame waits in the queue while others restart here: the worker
// returns to its queue, and the start tasks wait for it (the sole worker) or
// are queued behind that work by a resolution thread (several workers).
// True when there are kept tasks again.
bool start_kept_frames(SharedData& sd);

// Sends every kept task to the scheduler, keeping its generation.
void flush_local_run(SharedData& sd);

// Drops the kept tasks (the run is shutting down).
void drop_local_run();

}  // namespace varek_core
