#include "scheduler/scheduler.hpp"

#include <sched.h>

#include <chrono>

#include "common/log.hpp"

namespace varek_core {
namespace {

constexpr std::string_view kLogTarget = "varek_core::scheduler";

// A node task packed small enough that a pool job (executor + task + enqueue
// time) fits BoxedWork's inline storage, so submitting it allocates nothing.
struct CompactNodeTask {
  uint64_t index;
  uint64_t pred_index;
  uint32_t count;
  uint32_t gen;
  uint16_t slot;
  uint16_t node;
  uint8_t is_post;
  uint8_t record;

  static bool fits(const NodeTaskDesc& d) {
    return d.task.count <= UINT32_MAX && d.task.slot <= UINT16_MAX && d.enqueue_ns <= UINT64_MAX;
  }
  static CompactNodeTask of(const NodeTaskDesc& d) {
    const NodeInfo& t = d.task;
    return {t.index, t.pred_index, static_cast<uint32_t>(t.count), t.gen, static_cast<uint16_t>(t.slot), t.node,
            static_cast<uint8_t>(t.is_post), static_cast<uint8_t>(d.record)};
  }
  NodeTaskDesc expand(uint64_t enqueue_ns) const {
    NodeTaskDesc d;
    d.enqueue_ns = enqueue_ns;
    d.record = record != 0;
    d.task.slot = slot;
    d.task.index = index;
    d.task.count = count;
    d.task.pred_index = pred_index;
    d.task.gen = gen;
    d.task.node = node;
    d.task.is_post = is_post != 0;
    return d;
  }
};

// Pool job of a node task whose numbers fit the compact form (the function
// is looked up by the executor).
struct PoolNodeJob {
  const NodeExecutor* executor;
  CompactNodeTask task;
  uint64_t enqueue_ns;
  void operator()() const { (*executor)(task.expand(enqueue_ns)); }
};
static_assert(sizeof(PoolNodeJob) <= BoxedWork::kInlineSize);

// Any other node task: the whole descriptor (allocated by BoxedWork).
struct PoolNodeJobFull {
  const NodeExecutor* executor;
  NodeTaskDesc desc;
  void operator()() const { (*executor)(desc); }
};

}  // namespace

SchedulerImpl::SchedulerImpl(std::unique_ptr<CustomScheduler> s) : custom_(std::move(s)) {}
SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> s) : pool_(std::move(s)) {}
SchedulerImpl::~SchedulerImpl() {
  shutdown();  // no job runs past this, so the executor can go
  delete pool_executor_.load(std::memory_order_acquire);
}

void SchedulerImpl::spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) {
  if (custom_) {
    custom_->spawn_node(group, priority, desc);
    return;
  }
  const NodeExecutor* executor = pool_executor_.load(std::memory_order_acquire);
  if (executor == nullptr) return;  // as the custom workers do: no executor, nothing to run
  std::optional<TaskMeta> meta;
  if (desc.record) meta = TaskMeta{desc.task.slot, desc.task.node, desc.task.index};
  if (CompactNodeTask::fits(desc)) {
    pool_->spawn_task_with_meta(meta, PoolNodeJob{executor, CompactNodeTask::of(desc),
                                                  static_cast<uint64_t>(desc.enqueue_ns)});
  } else {
    pool_->spawn_task_with_meta(meta, PoolNodeJobFull{executor, desc});
  }
}

void SchedulerImpl::set_node_executor(NodeExecutor executor) {
  if (custom_) {
    custom_->set_node_executor(std::move(executor));
    return;
  }
  auto* fresh = new NodeExecutor(std::move(executor));
  NodeExecutor* expected = nullptr;
  if (!pool_executor_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    VLOG_WARN("node executor already installed; ignoring");
  }
}

void SchedulerImpl::spawn_task_with_meta(uint8_t priority, std::optional<TaskMeta> meta, BoxedWork work) {
  if (custom_)
    custom_->spawn_with_meta_priority(priority, meta, std::move(work));
  else
    pool_->spawn_task_with_meta(meta, std::move(work));
}

void SchedulerImpl::spawn_boxed_on_group(uint64_t group, uint8_t priority, std::optional<TaskMeta> meta,
                                         BoxedWork work) {
  if (custom_)
    custom_->spawn_boxed_on_group(group, priority, meta, std::move(work));
  else
    pool_->spawn_task_with_meta(meta, std::move(work));
}

uint64_t SchedulerImpl::get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
  return custom_ ? custom_->get_affinity_group(spec) : 0;
}

void SchedulerImpl::write_record(const std::string& path) {
  // A job's record is submitted when the job returns, which may be after the
  // run it belonged to has ended (its completion ended the frame): wait for
  // the jobs still running, so their rows are in the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (total_completed() < total_spawned()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      VLOG_WARN("jobs still running when the scheduler record was written; their rows are missing",
                kv("running", total_spawned() - total_completed()));
      break;
    }
    sched_yield();
  }
  if (custom_)
    custom_->write_record(path);
  else
    pool_->write_record(path);
}

bool SchedulerImpl::help_while_waiting() {
  return custom_ ? custom_->help_while_waiting() : pool_->help_while_waiting();
}

const CoreAllocation& SchedulerImpl::allocation() const {
  return custom_ ? custom_->allocation() : pool_->allocation();
}
std::optional<uint64_t> SchedulerImpl::main_core() const { return allocation().main_core; }
uint64_t SchedulerImpl::worker_count() const { return allocation().worker_threads; }
uint64_t SchedulerImpl::total_spawned() const {
  return custom_ ? custom_->total_spawned() : pool_->total_spawned();
}
uint64_t SchedulerImpl::total_completed() const {
  return custom_ ? custom_->total_completed() : pool_->total_completed();
}
std::chrono::steady_clock::time_point SchedulerImpl::epoch() const {
  return custom_ ? custom_->epoch() : pool_->epoch();
}
u128 SchedulerImpl::epoch_ns_now() const { return nanos_since(epoch()); }
const std::shared_ptr<AsyncRecorder>& SchedulerImpl::recorder() const {
  return custom_ ? custom_->recorder() : pool_->recorder();
}

void SchedulerImpl::shutdown() {
  if (custom_) custom_->shutdown();
  if (pool_) pool_->shutdown();
}

std::shared_ptr<SchedulerImpl> create_scheduler(SchedulerConfig config) {
  if (config.kind == static_cast<uint8_t>(SchedulerKind::Custom)) {
    CustomSchedulerBuilder b(config.epoch, config.core_offset, config.system_threads, config.receiver_threads,
                             config.worker_hook, config.record);
    if (config.affinity && config.affinity->has_ranges()) {
      b.with_affinity_groups(std::move(*config.affinity), config.workers);
    } else {
      b.with_global_group(config.workers);
      if (config.affinity) b.with_affinity_config(std::move(*config.affinity));
    }
    if (config.usable_cores) b.with_usable_cores(std::move(*config.usable_cores));
    b.with_recorder(std::move(config.recorder));
    return std::make_shared<SchedulerImpl>(b.build());
  }
  // Kinds 0 and 1 (and anything else): the pool; use_workers ranges do not apply.
  PoolSchedulerOptions o;
  o.epoch = config.epoch;
  o.core_offset = config.core_offset;
  o.workers = config.workers;
  o.system_threads = config.system_threads;
  o.receiver_threads = config.receiver_threads;
  o.recorder = std::move(config.recorder);
  o.hook = std::move(config.worker_hook);
  o.record = config.record;
  o.fifo = config.kind == static_cast<uint8_t>(SchedulerKind::PoolFifo);
  o.usable_cores = std::move(config.usable_cores);
  return std::make_shared<SchedulerImpl>(std::make_unique<PoolScheduler>(std::move(o)));
}

}  // namespace varek_core
