// Empty-job latency and throughput of the schedulers, with a plain oneTBB
// task_arena doing the same work as the peer in the same run.
//
//   Latency/<kind>:     submit one job from outside, spin until it ran.
//   Throughput/<kind>:  submit a batch of empty jobs from outside, wait for all.
//   Chain/<kind>:       each job submits the next one from the worker.
//
// Kinds: custom_typed (spawn_node), custom_boxed, pool_fifo, pool (newest
// first), tbb_arena (the peer: task_arena::enqueue, or task_group::run from a
// worker for Chain).

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <memory>
#include <thread>

#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

enum Kind : int { CustomTyped, CustomBoxed, PoolFifo, Pool, TbbArena };

std::atomic<uint64_t> g_done{0};

// Submits jobs of one kind. Construction (thread start-up) is not timed.
class Submitter {
 public:
  // `chain`: typed jobs continue a chain instead of counting.
  Submitter(int kind, bool chain = false) : kind_(kind) {
    if (kind == TbbArena) {
      arena_.initialize(1, 0);
      return;
    }
    SchedulerConfig c;
    c.workers = 1;
    c.system_threads = 1;
    c.kind = kind == PoolFifo ? 0 : kind == Pool ? 1 : 2;
    sched_ = create_scheduler(c);
    if (chain)
      sched_->set_node_executor([this](const NodeTaskDesc& d) { submit_chain(d.task.index - 1); });
    else
      sched_->set_node_executor([](const NodeTaskDesc&) { g_done.fetch_add(1, std::memory_order_release); });
  }
  ~Submitter() {
    if (kind_ == TbbArena) arena_.execute([&] { group_.wait(); });
  }

  void submit_counting() {
    switch (kind_) {
      case CustomTyped:
        sched_->spawn_node(0, 1, NodeTaskDesc{});
        break;
      case TbbArena:
        arena_.enqueue(group_.defer([] { g_done.fetch_add(1, std::memory_order_release); }));
        break;
      default:
        sched_->spawn_task_with_meta(1, std::nullopt, [] { g_done.fetch_add(1, std::memory_order_release); });
    }
  }

  // A chain of `left` jobs, each submitted by the previous one.
  void submit_chain(uint64_t left) {
    if (left == 0) {
      g_done.fetch_add(1, std::memory_order_release);
      return;
    }
    if (kind_ == TbbArena) {
      if (tbb::this_task_arena::current_thread_index() >= 0) {
        group_.run([this, left] { submit_chain(left - 1); });  // from the worker: its own deque
      } else {
        arena_.enqueue(group_.defer([this, left] { submit_chain(left - 1); }));
      }
      return;
    }
    if (kind_ == CustomTyped) {
      NodeTaskDesc d;
      d.task.index = left;
      sched_->spawn_node(0, 1, d);
      return;
    }
    sched_->spawn_task_with_meta(1, std::nullopt, [this, left] { submit_chain(left - 1); });
  }

 private:
  int kind_;
  std::shared_ptr<Scheduler> sched_;
  tbb::task_arena arena_;
  tbb::task_group group_;
};

void wait_done(uint64_t target) {
  while (g_done.load(std::memory_order_acquire) < target) {
  }
}

void Latency(benchmark::State& state) {
  Submitter s(static_cast<int>(state.range(0)));
  g_done.store(0);
  uint64_t target = 0;
  for (auto _ : state) {
    s.submit_counting();
    wait_done(++target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Throughput(benchmark::State& state) {
  constexpr uint64_t kBatch = 10000;
  Submitter s(static_cast<int>(state.range(0)));
  g_done.store(0);
  uint64_t target = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) s.submit_counting();
    target += kBatch;
    wait_done(target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void Chain(benchmark::State& state) {
  constexpr uint64_t kLength = 10000;
  const int kind = static_cast<int>(state.range(0));
  Submitter s(kind, true);
  g_done.store(0);
  uint64_t target = 0;
  for (auto _ : state) {
    s.submit_chain(kLength);
    wait_done(++target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

void Kinds(benchmark::internal::Benchmark* b) {
  b->ArgName("kind");
  for (int k : {CustomTyped, CustomBoxed, PoolFifo, Pool, TbbArena}) b->Arg(k);
  b->UseRealTime();
}

BENCHMARK(Latency)->Apply(Kinds);
BENCHMARK(Throughput)->Apply(Kinds);
BENCHMARK(Chain)->Apply(Kinds);

}  // namespace
}  // namespace varek_core

BENCHMARK_MAIN();
