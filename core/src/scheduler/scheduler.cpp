#include "scheduler/scheduler.hpp"

#include <sched.h>

#include <chrono>

#include "common/log.hpp"

namespace varek_core {


SchedulerImpl::SchedulerImpl(std::unique_ptr<CustomScheduler> s) : custom_(std::move(s)) {}
SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> s) : pool_(std::move(s)) {}
SchedulerImpl::~SchedulerImpl() { shutdown(); }

void SchedulerImpl::spawn_node(uint64_t group, uint8_t priority, NodeTaskDesc desc) {
  if (custom_) custom_->spawn_node(group, priority, desc);
}

void SchedulerImpl::set_node_executor(NodeExecutor executor) {
  if (custom_) custom_->set_node_executor(std::move(executor));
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

namespace {
constexpr std::string_view kLogTarget = "varek_core::scheduler";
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
