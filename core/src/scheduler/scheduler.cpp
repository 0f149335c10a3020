#include "scheduler/scheduler.hpp"

#include <sched.h>

#include <chrono>

#include "common/log.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"
#include "scheduler/scheduler_records.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::scheduler";
}  // namespace

Scheduler::~Scheduler() = default;

void Scheduler::install_node_executor(std::atomic<NodeExecutor*>& slot, NodeExecutor executor) {
  auto* fresh = new NodeExecutor(std::move(executor));
  NodeExecutor* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    VLOG_WARN("node executor already installed; ignoring");
  }
}

const std::shared_ptr<AsyncRecorder>& Scheduler::recorder() const {
  static const std::shared_ptr<AsyncRecorder> none;
  return records_ ? records_->recorder() : none;
}

void Scheduler::write_record(const std::string& path) {
  if (!records_) {
    VLOG_DEBUG("recorder not enabled");
    return;
  }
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
  records_->write_csv(path);
}

std::shared_ptr<Scheduler> create_scheduler(SchedulerConfig config) {
  std::shared_ptr<SchedulerRecords> records;
  if (config.record) {
    // A sink per thread of the run: system, receiver and worker threads.
    std::shared_ptr<AsyncRecorder> recorder = std::move(config.recorder);
    if (!recorder)
      recorder = AsyncRecorder::create(config.system_threads + config.receiver_threads + config.workers, 100);
    records = std::make_shared<SchedulerRecords>(std::move(recorder));
    config.observers.push_back(records);
  }
  std::shared_ptr<Scheduler> scheduler;
  if (config.kind == static_cast<uint8_t>(SchedulerKind::Custom)) {
    CustomSchedulerBuilder b(config.epoch, config.core_offset, config.system_threads, config.receiver_threads);
    if (config.affinity && config.affinity->has_ranges()) {
      b.with_affinity_groups(std::move(*config.affinity), config.workers);
    } else {
      b.with_global_group(config.workers);
      if (config.affinity) b.with_affinity_config(std::move(*config.affinity));
    }
    if (config.usable_cores) b.with_usable_cores(std::move(*config.usable_cores));
    b.with_observers(std::move(config.observers));
    scheduler = b.build();
  } else {
    // Kinds 0 and 1 (and anything else): the pool; use_workers ranges do not apply.
    PoolSchedulerOptions o;
    o.epoch = config.epoch;
    o.core_offset = config.core_offset;
    o.workers = config.workers;
    o.system_threads = config.system_threads;
    o.receiver_threads = config.receiver_threads;
    o.observers = std::move(config.observers);
    o.fifo = config.kind == static_cast<uint8_t>(SchedulerKind::PoolFifo);
    o.usable_cores = std::move(config.usable_cores);
    scheduler = std::make_shared<PoolScheduler>(std::move(o));
  }
  scheduler->records_ = std::move(records);
  return scheduler;
}

}  // namespace varek_core
