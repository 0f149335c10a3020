#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
// The channel library synchronises with standalone fences, which g++ flags
// under ThreadSanitizer; tests/tsan.supp explains how that is handled.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "scheduler/pool_scheduler.hpp"

#include <concurrentqueue/concurrentqueue.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <atomic>
#include <exception>
#include <thread>

#include "common/cpu_relax.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::scheduler";

struct PoolTask {
  std::optional<TaskMeta> meta;
  uint64_t job_id = 0;
  BoxedWork work;
};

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
  uint8_t whole_frame;

  static bool fits(const NodeTaskDesc& d) {
    return d.task.count <= UINT32_MAX && d.task.slot <= UINT16_MAX && d.enqueue_ns <= UINT64_MAX;
  }
  static CompactNodeTask of(const NodeTaskDesc& d) {
    const NodeInfo& t = d.task;
    return {t.index, t.pred_index, static_cast<uint32_t>(t.count), t.gen, static_cast<uint16_t>(t.slot), t.node,
            static_cast<uint8_t>(t.is_post), static_cast<uint8_t>(d.record), static_cast<uint8_t>(t.whole_frame)};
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
    d.task.whole_frame = whole_frame != 0;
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

// Per-thread memory of what was set up the last time this TBB thread entered
// a pool arena, so re-entering the same arena (TBB threads leave idle arenas
// and come back) costs no affinity call and no sink registration.
struct PoolThreadCache {
  uint64_t pool = 0;  // PoolScheduler::Impl::id (addresses get reused)
  uint64_t index = kNotAWorker;
};
thread_local PoolThreadCache POOL_THREAD_CACHE;
thread_local PoolScheduler::Impl* CURRENT_POOL = nullptr;
std::atomic<uint64_t> next_pool_id{1};
}  // namespace

struct PoolScheduler::Impl {
  class Observer : public tbb::task_scheduler_observer {
   public:
    Observer(tbb::task_arena& arena, Impl* impl) : tbb::task_scheduler_observer(arena), impl_(impl) {}
    void on_scheduler_entry(bool is_worker) override {
      if (is_worker) impl_->thread_entered();
    }
    void on_scheduler_exit(bool is_worker) override {
      if (is_worker) impl_->thread_left();
    }

   private:
    Impl* impl_;
  };

  explicit Impl(PoolSchedulerOptions o)
      : opts(std::move(o)), observers(std::move(opts.observers), opts.epoch), group(group_ctx) {}
  ~Impl() { delete executor.load(std::memory_order_acquire); }  // no job runs past shutdown

  const uint64_t id = next_pool_id.fetch_add(1, std::memory_order_relaxed);
  PoolSchedulerOptions opts;
  JobObservers observers;
  CoreAllocation alloc;
  std::atomic<NodeExecutor*> executor{nullptr};  // set once
  std::unique_ptr<tbb::global_control> parallelism;
  tbb::task_arena arena;
  std::unique_ptr<Observer> observer;
  // Isolated so that cancellation elsewhere never skips our tasks.
  tbb::task_group_context group_ctx{tbb::task_group_context::isolated};
  tbb::task_group group;  // every submitted task belongs to it (lets shutdown wait)
  moodycamel::ConcurrentQueue<PoolTask> fifo;  // FIFO order: the tasks themselves

  alignas(64) std::atomic<uint64_t> spawned{0};
  alignas(64) std::atomic<uint64_t> completed{0};
  alignas(64) std::atomic<bool> stopping{false};
  bool shut_down = false;

  // TBB's arena slot numbers are not 0-based worker indices, and TBB threads
  // leave idle arenas and come back: each entering thread claims a free
  // index, preferring the one it held last time (its core stays the same).
  std::unique_ptr<std::atomic<bool>[]> index_taken;

  uint64_t claim_index() {
    PoolThreadCache& cache = POOL_THREAD_CACHE;
    if (cache.pool == id && !index_taken[cache.index].exchange(true, std::memory_order_acq_rel)) return cache.index;
    for (uint64_t i = 0; i < alloc.worker_threads; ++i)
      if (!index_taken[i].exchange(true, std::memory_order_acq_rel)) return i;
    return kNotAWorker;  // more threads than slots: cannot happen
  }

  void thread_entered() {
    const uint64_t index = claim_index();
    if (index == kNotAWorker) return;
    const uint64_t core = alloc.worker_core(index);
    PoolThreadCache& cache = POOL_THREAD_CACHE;
    if (cache.pool != id || cache.index != index) {
      pin_current_thread(core);
      cache = PoolThreadCache{id, index};
    }
    THIS_THREAD = ThreadRole{ThreadKind::Worker, index, core, kNotAWorker};
    CURRENT_POOL = this;
    // Thread position by core position (not id), as the custom scheduler does.
    const uint64_t position = alloc.worker_core_start + index;
    observers.worker_started(index, position >= alloc.system_core_start ? position - alloc.system_core_start
                                                                             : kNotAWorker);
  }

  void thread_left() {
    if (CURRENT_POOL != this) return;
    observers.worker_stopped(THIS_THREAD.worker_index);
    index_taken[THIS_THREAD.worker_index].store(false, std::memory_order_release);
    CURRENT_POOL = nullptr;
    THIS_THREAD = ThreadRole{};
  }

  void run(const std::optional<TaskMeta>& meta, uint64_t job_id, const BoxedWork& work) {
    if (!stopping.load(std::memory_order_relaxed)) {
      try {
        ObservedJob observed;
        if (meta) observed = {meta->slot, job_id, meta->task_id, meta->index};
        observers.run(meta ? &observed : nullptr, [&] { work(); });
      } catch (const std::exception& e) {
        // An exception escaping into TBB would cancel the group and silently
        // skip every later task.
        fatalf("pool task failed: {}", e.what());
      } catch (...) {
        fatal("pool task failed with an unknown exception");
      }
    }
    completed.fetch_add(1, std::memory_order_release);  // after the job's record
  }

  // One pump is queued per submitted task, after the task, so when a pump
  // runs at least one task is waiting for it. The queue may still look empty
  // for a moment while another pool thread dequeues at the same time (it is
  // not linearizable across consumers); a pump that gave up then would strand
  // a task for good, so it retries until it gets one.
  void pump_fifo() {
    PoolTask t;
    for (unsigned spins = 0; !fifo.try_dequeue(t); ++spins) {
      if (spins < 64) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
    run(t.meta, t.job_id, t.work);
  }
};

PoolScheduler::PoolScheduler(PoolSchedulerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& p = *impl_;
  const PoolSchedulerOptions& o = p.opts;
  p.alloc = o.usable_cores
                ? allocate_cores_from(*o.usable_cores, o.core_offset, o.system_threads, o.receiver_threads, o.workers)
                : allocate_cores(o.core_offset, o.system_threads, o.receiver_threads, o.workers);
  const CoreAllocation& a = p.alloc;

  VLOG_INFO("core allocation", kv("available_cores", a.available_cores.size()),
            kv("system_threads", a.system_threads), kv("system_core_start", a.system_core_start),
            kv("receiver_threads", a.receiver_threads), kv("receiver_core_start", a.receiver_core_start),
            kv("worker_threads", a.worker_threads), kv("worker_core_start", a.worker_core_start),
            kv("main_core", a.main_core));
  for (uint64_t i = 0; i < a.worker_threads; ++i)
    VLOG_DEBUG("worker core assignment", kv("worker", i), kv("core", a.worker_core(i)));

  p.index_taken = std::make_unique<std::atomic<bool>[]>(a.worker_threads);
  for (uint64_t i = 0; i < a.worker_threads; ++i) p.index_taken[i].store(false);
  try {
    // TBB caps its thread count at the machine's concurrency; the allocation
    // may ask for more (one TBB thread per worker, no master slot).
    const auto wanted = static_cast<size_t>(a.worker_threads) + 1;
    if (wanted > static_cast<size_t>(tbb::info::default_concurrency()))
      p.parallelism =
          std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, wanted);
    p.arena.initialize(static_cast<int>(a.worker_threads), 0);
    p.observer = std::make_unique<Impl::Observer>(p.arena, &p);
    p.observer->observe(true);
  } catch (const std::exception& e) {
    fatalf("failed to build the thread pool: {}", e.what());
  }
}

PoolScheduler::~PoolScheduler() { shutdown(); }

void PoolScheduler::spawn_node(uint64_t /*group*/, uint8_t /*priority*/, NodeTaskDesc desc) {
  const NodeExecutor* executor = impl_->executor.load(std::memory_order_acquire);
  if (executor == nullptr) return;  // as the custom workers do: no executor, nothing to run
  std::optional<TaskMeta> meta;
  if (desc.record) meta = TaskMeta{desc.task.slot, desc.task.node, desc.task.index};
  if (CompactNodeTask::fits(desc)) {
    spawn_task_with_meta(0, meta, PoolNodeJob{executor, CompactNodeTask::of(desc), static_cast<uint64_t>(desc.enqueue_ns)});
  } else {
    spawn_task_with_meta(0, meta, PoolNodeJobFull{executor, desc});
  }
}

void PoolScheduler::set_node_executor(NodeExecutor executor) {
  install_node_executor(impl_->executor, std::move(executor));
}

void PoolScheduler::spawn_boxed_on_group(uint64_t /*group*/, uint8_t priority, std::optional<TaskMeta> meta,
                                         BoxedWork work) {
  spawn_task_with_meta(priority, meta, std::move(work));
}

void PoolScheduler::spawn_task_with_meta(uint8_t /*priority*/, std::optional<TaskMeta> meta, BoxedWork work) {
  Impl& p = *impl_;
  const uint64_t job_id = p.spawned.fetch_add(1, std::memory_order_relaxed);
  if (p.stopping.load(std::memory_order_relaxed)) {
    p.completed.fetch_add(1, std::memory_order_relaxed);  // never runs; keeps the counters balanced
    return;
  }
  if (p.opts.fifo) {
    p.fifo.enqueue(PoolTask{meta, job_id, std::move(work)});
    p.arena.enqueue(p.group.defer([impl = &p] { impl->pump_fifo(); }));
    return;
  }
  auto task = [impl = &p, meta, job_id, w = std::move(work)] { impl->run(meta, job_id, w); };
  if (CURRENT_POOL == &p) {
    p.group.run(std::move(task));  // this thread's deque: newest first
  } else {
    p.arena.enqueue(p.group.defer(std::move(task)));
  }
}

bool PoolScheduler::help_while_waiting() {
  Impl& p = *impl_;
  if (CURRENT_POOL != &p) return false;
  // Park this task and let the thread run other work; the resume request
  // queues behind what is already queued in the arena.
  tbb::task::suspend([&p](tbb::task::suspend_point sp) { p.arena.enqueue([sp] { tbb::task::resume(sp); }); });
  return true;
}

void PoolScheduler::shutdown() {
  Impl& p = *impl_;
  if (p.shut_down) return;
  p.shut_down = true;
  p.stopping.store(true, std::memory_order_relaxed);
  p.arena.execute([&p] { p.group.wait(); });
  p.observer->observe(false);
  p.arena.terminate();
}

const CoreAllocation& PoolScheduler::allocation() const { return impl_->alloc; }
uint64_t PoolScheduler::total_spawned() const { return impl_->spawned.load(std::memory_order_relaxed); }
uint64_t PoolScheduler::total_completed() const { return impl_->completed.load(std::memory_order_acquire); }
bool PoolScheduler::stopping() const { return impl_->stopping.load(std::memory_order_relaxed); }
bool PoolScheduler::fifo() const { return impl_->opts.fifo; }
std::chrono::steady_clock::time_point PoolScheduler::epoch() const { return impl_->opts.epoch; }

}  // namespace varek_core
