#include "runtime/dispatch.hpp"

#include <cstring>
#include <utility>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "runtime/engine_records.hpp"
#include "runtime/execute.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::dispatch";

// A NodeInfo packed small enough that a pool job (gate + task + enqueue
// time) fits BoxedWork's inline storage, so submitting it allocates nothing.
struct CompactTask {
  uint64_t index;
  uint64_t pred_index;
  uint32_t count;
  uint32_t gen;
  uint16_t slot;
  uint16_t node;
  uint8_t is_post;

  static bool fits(const NodeInfo& t) { return t.count <= UINT32_MAX && t.slot <= UINT16_MAX; }
  static CompactTask of(const NodeInfo& t) {
    return {t.index, t.pred_index, static_cast<uint32_t>(t.count), t.gen, static_cast<uint16_t>(t.slot), t.node,
            static_cast<uint8_t>(t.is_post)};
  }
  NodeInfo expand() const {
    NodeInfo t;
    t.slot = slot;
    t.index = index;
    t.count = count;
    t.pred_index = pred_index;
    t.gen = gen;
    t.node = node;
    t.is_post = is_post != 0;
    return t;
  }
};

// Pool job of an ordinary node task: the compiled function, no prepared arguments.
struct LightJob {
  ExecutorGate* gate;
  CompactTask task;
  uint64_t enqueue_ns;
  void operator()() const {
    size_t token = 0;
    SharedData* sd = gate->enter(token);
    if (sd == nullptr) return;
    const NodeInfo info = task.expand();
    run_task(*sd, info, sd->cache.nodes()[info.node].function, enqueue_ns, nullptr);
    gate->leave(token);
  }
};
static_assert(sizeof(LightJob) <= BoxedWork::kInlineSize);

// Job with a function override and/or prepared arguments (post nodes).
struct HeavyJob {
  ExecutorGate* gate;
  NodeInfo task;
  NodeFn fn;
  u128 enqueue_ns;
  std::optional<std::vector<varek_types::CmTypes>> prepared;
  void operator()() {
    size_t token = 0;
    SharedData* sd = gate->enter(token);
    if (sd == nullptr) return;
    // The list is copied so a task body never consumes the job's own state.
    std::vector<varek_types::CmTypes> args;
    if (prepared) args = *prepared;
    run_task(*sd, task, fn, enqueue_ns, prepared ? &args : nullptr);
    gate->leave(token);
  }
};

NodeFn resolve_function(const SharedData& sd, const NodeInfo& t, const std::optional<NodeFn>* override_fn) {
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

void spawn_boxed(SharedData& sd, SchedulerImpl& sched, const NodeInfo& t, NodeFn fn, bool record, u128 enqueue_ns,
                 std::optional<std::vector<varek_types::CmTypes>> prepared, bool overridden) {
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
  BoxedWork work;
  if (!prepared && !overridden && CompactTask::fits(t)) {
    work = LightJob{sd.gate, CompactTask::of(t), static_cast<uint64_t>(enqueue_ns)};
  } else {
    work = HeavyJob{sd.gate, t, fn, enqueue_ns, std::move(prepared)};
  }
  if (sched.has_typed_spawn()) {
    sched.spawn_boxed_on_group(group, priority, meta, std::move(work));
  } else {
    sched.spawn_task_with_meta(priority, meta, std::move(work));
  }
}

}  // namespace

void send_to_scheduler(SharedData& sd, std::span<const NodeInfo> tasks,
                       std::span<std::optional<std::vector<varek_types::CmTypes>>> prepared,
                       std::span<const std::optional<NodeFn>> overrides) {
  if (tasks.empty()) return;
  SchedulerImpl& sched = *sd.exec.scheduler;
  const bool typed = sched.has_typed_spawn();
  const bool recording = sd.telemetry.recorder != nullptr;
  for (size_t k = 0; k < tasks.size(); ++k) {
    NodeInfo t = tasks[k];
    const std::optional<NodeFn>* ov = k < overrides.size() ? &overrides[k] : nullptr;
    const bool overridden = ov && ov->has_value();
    const bool has_prepared = k < prepared.size() && prepared[k].has_value();
    const NodeFn fn = resolve_function(sd, t, ov);
    if (!t.is_post) t.gen = sd.slot_data.gen32(t.slot);
    const bool record = slot_holds_record_frame(sd, t.slot);
    const u128 enqueue_ns = recording ? engine_now_ns(sd) : 0;
    if (typed && !t.is_post && !overridden && !has_prepared) {
      const NodeCacheEntry& e = sd.cache.nodes()[t.node];
      NodeTaskDesc desc;
      desc.enqueue_ns = enqueue_ns;
      desc.function = fn;
      desc.task = t;
      desc.record = record;
      sched.spawn_node(e.affinity_group, e.priority, desc);
      continue;
    }
    std::optional<std::vector<varek_types::CmTypes>> args;
    if (has_prepared) args = std::move(prepared[k]);
    spawn_boxed(sd, sched, t, fn, record, enqueue_ns, std::move(args), overridden);
  }
}

void respawn_task(SharedData& sd, const NodeInfo& task, u128 enqueue_ns) {
  if (is_worker()) {
    sd.exec.deferred.enqueue(task);
    sd.exec.resolution_wake.notify_all();
    return;
  }
  spawn_keeping_gen(sd, task, enqueue_ns);
}

void spawn_keeping_gen(SharedData& sd, const NodeInfo& task, u128 enqueue_ns) {
  SchedulerImpl& sched = *sd.exec.scheduler;
  const NodeCacheEntry& e = sd.cache.nodes()[task.node];
  const bool record = slot_holds_record_frame(sd, task.slot);
  if (sched.has_typed_spawn()) {
    NodeTaskDesc desc;
    desc.enqueue_ns = enqueue_ns;
    desc.function = e.function;
    desc.task = task;
    desc.record = record;
    sched.spawn_node(e.affinity_group, e.priority, desc);
  } else {
    spawn_boxed(sd, sched, task, e.function, record, enqueue_ns, std::nullopt, false);
  }
}

void dispatch_nodes(SharedData& sd, std::span<const NodeInfo> tasks) {
  if (tasks.empty()) return;
  const uint64_t timing_slot = is_resolution_thread() ? THIS_THREAD.timing_slot : tasks.front().slot;
  const bool recording = sd.telemetry.recorder != nullptr;
  const u128 t0 = recording ? engine_now_ns(sd) : 0;
  {
    StepTimer timer(sd, timing_slot, "Preparation");
    send_to_scheduler(sd, tasks, {}, {});
  }
  if (recording) {
    bool wanted = !sd.config.record_frame;
    for (size_t k = 0; !wanted && k < tasks.size(); ++k) wanted = slot_holds_record_frame(sd, tasks[k].slot);
    if (wanted) {
      submit_engine_record(sd, timing_slot, t0, engine_now_ns(sd), engine_core(), kDispatchRecordId, 0);
    }
  }
}

}  // namespace varek_core
