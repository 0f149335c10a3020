/*
 * Ready tasks pass through here on their way to the scheduler. dispatch_nodes wraps
 * send_to_scheduler in timing and recording; send_to_scheduler stamps and routes the tasks one by
 * one, through spawn_node when the cached node function and default arguments suffice, else
 * through spawn_boxed. respawn_task and spawn_keeping_gen skip the stamping, so a task sent again
 * still carries the generation it was first given.
 */
#include "runtime/dispatch.hpp"

#include <cstring>
#include <utility>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "runtime/engine_records.hpp"
#include "runtime/run_observer.hpp"
#include "runtime/execute.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::dispatch";

// Job with a function override and/or prepared arguments (post nodes).
struct HeavyJob {
  ExecutorGate* gate;
  NodeInfo task;
  NodeFn fn;
  u128 enqueue_ns;
  std::optional<std::vector<varek_types::CmTypes>> prepared;
  void operator()() {
    size_t token = 0;
    // A null result ends the job before the task runs and without a leave; otherwise the token
    // filled in here must go back to leave once the task is done.
    SharedData* sd = gate->enter(token);
    if (sd == nullptr) return;
    // The list is copied so a task body never consumes the job's own state.
    std::vector<varek_types::CmTypes> args;
    if (prepared) args = *prepared;
    // The pointer, not the list's size, tells run_task whether arguments were prepared: an empty
    // prepared list still arrives as non-null.
    run_task(*sd, task, fn, enqueue_ns, prepared ? &args : nullptr);
    gate->leave(token);
  }
};

NodeFn resolve_function(const SharedData& sd, const NodeInfo& t, const std::optional<NodeFn>* override_fn) {
  // An override wins before the post check, so it also replaces a post node's function.
  if (override_fn && *override_fn) return **override_fn;
  if (t.is_post) {
    const auto& post = sd.graph().post_nodes;
    if (!post) fatal("Post nodes not initialized");
    if (t.node >= sd.cache.post_functions.size() || !sd.cache.post_functions[t.node])
      fatalf("Post-node function '{}' not found in registry", t.node < post->size() ? (*post)[t.node].function : "");
    return *sd.cache.post_functions[t.node];
  }
  return sd.cache.nodes()[t.node].function;
}

// A task with a function override or prepared arguments, or a post-node task.
void spawn_boxed(SharedData& sd, Scheduler& sched, const NodeInfo& t, NodeFn fn, bool record, u128 enqueue_ns,
                 std::optional<std::vector<varek_types::CmTypes>> prepared) {
  // Post tasks keep group 0, and priority 1 stands when the id lies past the post list.
  uint64_t group = 0;
  uint8_t priority = 1;
  if (t.is_post) {
    const auto& post = *sd.graph().post_nodes;
    if (t.node < post.size()) priority = post[t.node].priority;
  } else {
    const NodeCacheEntry& e = sd.cache.nodes()[t.node];
    group = e.affinity_group;
    priority = e.priority;
  }
  std::optional<TaskMeta> meta;
  if (record) meta = TaskMeta{t.slot, t.node, t.index};
  sched.spawn_boxed_on_group(group, priority, meta, HeavyJob{sd.gate, t, fn, enqueue_ns, std::move(prepared)});
}

// A main-node task on the scheduler's node path.
void spawn_node(SharedData& sd, Scheduler& sched, const NodeInfo& t, NodeFn fn, bool record, u128 enqueue_ns) {
  const NodeCacheEntry& e = sd.cache.nodes()[t.node];
  NodeTaskDesc desc;
  desc.enqueue_ns = enqueue_ns;
  desc.function = fn;
  desc.task = t;
  // A whole frame is recorded step by step by the engine, not as one job.
  desc.record = record && !t.whole_frame;
  sched.spawn_node(e.affinity_group, e.priority, desc);
}

}  // namespace

void send_to_scheduler(SharedData& sd, std::span<const NodeInfo> tasks,
                       std::span<std::optional<std::vector<varek_types::CmTypes>>> prepared,
                       std::span<const std::optional<NodeFn>> overrides) {
  if (tasks.empty()) return;
  Scheduler& sched = *sd.exec.scheduler;
  const bool recording = sd.telemetry.recorder != nullptr;
  for (size_t k = 0; k < tasks.size(); ++k) {
    // Stamping works on a copy, so the caller's records keep their old generation.
    NodeInfo t = tasks[k];
    // Both side lists may be shorter than tasks: with 3 tasks and 1 override, tasks 1 and 2 get a
    // null pointer and run their registered functions.
    const std::optional<NodeFn>* ov = k < overrides.size() ? &overrides[k] : nullptr;
    const bool overridden = ov && ov->has_value();
    const bool has_prepared = k < prepared.size() && prepared[k].has_value();
    const NodeFn fn = resolve_function(sd, t, ov);
    if (!t.is_post) t.gen = sd.slot_data.gen32(t.slot);
    const bool record = slot_holds_record_frame(sd, t.slot);
    const u128 enqueue_ns = recording ? engine_now_ns(sd) : 0;
    if (!t.is_post && !overridden && !has_prepared) {
      spawn_node(sd, sched, t, fn, record, enqueue_ns);
      continue;
    }
    std::optional<std::vector<varek_types::CmTypes>> args;
    // This empties the caller's list but leaves its optional engaged, so the same span must not be
    // sent twice.
    if (has_prepared) args = std::move(prepared[k]);
    spawn_boxed(sd, sched, t, fn, record, enqueue_ns, std::move(args));
  }
}

void respawn_task(SharedData& sd, const NodeInfo& task, u128 enqueue_ns) {
  if (enqueue_ns == 0 && sd.telemetry.recorder) enqueue_ns = engine_now_ns(sd);
  if (is_worker()) {
    // Enqueue comes before the notify, so that a thread woken by it can find the task.
    sd.completions.deferred.enqueue(task);
    sd.completions.wake.notify_all();
    return;
  }
  spawn_keeping_gen(sd, task, enqueue_ns);
}

void spawn_keeping_gen(SharedData& sd, const NodeInfo& task, u128 enqueue_ns) {
  // The function comes from the main-node cache, so post tasks and overridden functions must not
  // come this way.
  spawn_node(sd, *sd.exec.scheduler, task, sd.cache.nodes()[task.node].function,
             slot_holds_record_frame(sd, task.slot), enqueue_ns);
}

void dispatch_nodes(SharedData& sd, std::span<const NodeInfo> tasks) {
  if (tasks.empty()) return;
  // Outside resolution threads the whole batch is timed under the first task's slot, even if it
  // mixes slots.
  const uint64_t timing_slot = is_resolution_thread() ? THIS_THREAD.timing_slot : tasks.front().slot;
  const bool recording = sd.telemetry.recorder != nullptr;
  const u128 t0 = recording ? engine_now_ns(sd) : 0;
  {
    StepTimer timer(sd.telemetry.observers.get(), timing_slot, RuntimeStep::Preparation);
    send_to_scheduler(sd, tasks, {}, {});
  }
  if (recording) {
    // With record_frame set, one matching task is enough: for slots 4, 5, 6 where only 5 holds the
    // frame, the scan stops after 5 and one record covers the whole batch.
    bool wanted = !sd.config.record_frame;
    for (size_t k = 0; !wanted && k < tasks.size(); ++k) wanted = slot_holds_record_frame(sd, tasks[k].slot);
    if (wanted) {
      submit_engine_record(sd, timing_slot, t0, engine_now_ns(sd), engine_core(), kDispatchRecordId, 0);
    }
  }
}

}  // namespace varek_core
