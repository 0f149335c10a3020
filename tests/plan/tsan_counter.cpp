// Racing resolvers: every instance is released exactly once per generation,
// whichever thread delivers the deciding dependency.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "graph_fixture.hpp"
#include "runtime/dependency_counter.hpp"

namespace {

using namespace plan_test;
using varek_core::MultiThreadedCounter;

constexpr int kThreads = 4;
constexpr uint32_t kGenerations = 300;

// Runs `per_thread(t, gen, out)` on kThreads threads for every generation and
// checks that the instances they report are exactly 0 .. factor-1, once each.
template <class F, class R = void (*)()>
void expect_exactly_once(uint64_t factor, F per_thread, R between_generations = [] {}) {
  std::vector<std::vector<uint64_t>> released(kThreads);
  std::vector<std::atomic<int>> seen(factor);
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t> out;
      out.reserve(64);
      for (uint32_t gen = 1; gen <= kGenerations; ++gen) {
        sync.arrive_and_wait();
        per_thread(t, gen, out, seen);
        sync.arrive_and_wait();
      }
    });
  }
  for (uint32_t gen = 1; gen <= kGenerations; ++gen) {
    for (auto& s : seen) s.store(0);
    between_generations();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    for (uint64_t i = 0; i < factor; ++i) EXPECT_EQ(seen[i].load(), 1) << "gen " << gen << " instance " << i;
  }
  for (auto& th : threads) th.join();
}

void record(const std::vector<uint64_t>& out, std::vector<std::atomic<int>>& seen) {
  for (uint64_t i : out) seen[i].fetch_add(1);
}

TEST(CounterRace, ProgressiveReleaseIsExactlyOnce) {
  // Factor 4 waiting for 8 predecessor completions; each thread delivers 2.
  const Graph g = make_graph({{"p", 8}, {"n", 4, {res(0, {0, 1})}}});
  MultiThreadedCounter c(2, g.dependency_count_vec(), g.nodes);
  expect_exactly_once(4, [&](int, uint32_t gen, std::vector<uint64_t>& out, auto& seen) {
    for (int k = 0; k < 2; ++k) {
      c.decrease_and_get_ready_into(1, 1, gen, std::nullopt, 1, std::nullopt, out);
      record(out, seen);
    }
  });
}

TEST(CounterRace, ConditionalBarrierGroupsAndDirectInstancesAreExactlyOnce) {
  // A conditional barrier node with two groups of 4; every thread delivers
  // one dependency to each group.
  const Graph g = make_graph(
      {{"p", 8},
       NodeSpec("n", 8, {barrier(0, range(0, 8), 4)})
           .with_condition(NodeCondition{"noop", {}, ConditionOp::Eq, CmTypes::None()})});
  MultiThreadedCounter c(1, g.dependency_count_vec(), g.nodes);
  expect_exactly_once(8, [&](int, uint32_t gen, std::vector<uint64_t>& out, auto& seen) {
    for (uint64_t grp = 0; grp < 2; ++grp) {
      c.decrease_and_get_ready_into(0, 1, gen, grp, 1, std::nullopt, out);
      record(out, seen);
    }
  });

  // One-to-one edge: every thread offers every instance.
  const Graph d = make_graph({{"p", 8}, {"n", 8, {res(0, {0})}}});
  MultiThreadedCounter cd(1, d.dependency_count_vec(), d.nodes);
  expect_exactly_once(8, [&](int t, uint32_t gen, std::vector<uint64_t>& out, auto& seen) {
    for (uint64_t k = 0; k < 8; ++k) {
      cd.decrease_and_get_ready_into(0, 1, gen, std::nullopt, 1, (k + t) % 8, out);
      record(out, seen);
    }
  });
}

TEST(CounterRace, OneThreadClaimsEachSlotCompletion) {
  MultiThreadedCounter c(4, {}, {});
  expect_exactly_once(
      4,
      [&](int, uint32_t, std::vector<uint64_t>&, auto& seen) {
        for (uint64_t s = 0; s < 4; ++s)
          if (c.try_complete_slot(s)) seen[s].fetch_add(1);
      },
      [&] {
        for (uint64_t s = 0; s < 4; ++s) c.unmark_slot_completed(s);
      });
}

}  // namespace
