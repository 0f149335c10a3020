// Hot-path costs of the dependency counter and the result map.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/result_map.hpp"
#include "graph/graph.hpp"
#include "runtime/dependency_counter.hpp"

namespace {

using varek_core::Arg;
using varek_core::MultiThreadedCounter;
using varek_core::Node;
using varek_types::CmTypes;

// p (factor f) -> n (factor f) with one Res argument of `indexes`.
std::vector<Node> two_nodes(uint64_t f, std::vector<int64_t> indexes) {
  Node p;
  p.name = "p";
  p.factor = f;
  Node n;
  // The ids follow the positions in the returned vector: n is 1, and Res(0) below refers to p at
  // 0.
  n.id = 1;
  n.name = "n";
  n.factor = f;
  n.args.push_back(Arg{CmTypes::Res(0), uint16_t{0}, std::move(indexes), std::nullopt, std::nullopt});
  return {p, n};
}

// One frame of a one-to-one edge of 64 instances: 64 direct releases.
void BM_CounterDirectFrame(benchmark::State& state) {
  const auto nodes = two_nodes(64, {0});
  MultiThreadedCounter c(1, {0, 64}, nodes);
  std::vector<uint64_t> out;
  // Reserved ahead of the loop, so up to 64 entries fit without a reallocation in the timed part.
  out.reserve(64);
  uint32_t gen = 0;
  for (auto _ : state) {
    // A new generation per iteration lets one counter serve every frame, with no rebuild or reset
    // call in the timed loop.
    ++gen;
    for (uint64_t i = 0; i < 64; ++i) c.decrease_and_get_ready_into(0, 1, gen, std::nullopt, 1, i, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Makes the reported rate per release, not per frame: 1000 iterations count as 64000 items.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_CounterDirectFrame);

// One frame of a 64-instance node reading all 64 predecessors one by one.
void BM_CounterProgressiveFrame(benchmark::State& state) {
  std::vector<int64_t> all;
  for (int64_t i = 0; i < 64; ++i) all.push_back(i);
  const auto nodes = two_nodes(64, all);
  MultiThreadedCounter c(1, {0, 64}, nodes);
  std::vector<uint64_t> out;
  out.reserve(64);
  uint32_t gen = 0;
  for (auto _ : state) {
    ++gen;
    // Passes nullopt where the direct benchmark passes i, so the 64 calls are identical and i only
    // counts them.
    for (uint64_t i = 0; i < 64; ++i) c.decrease_and_get_ready_into(0, 1, gen, std::nullopt, 1, std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_CounterProgressiveFrame);

void BM_ResultSetGetScalar(benchmark::State& state) {
  varek_core::LockFreeResultMap map(std::vector<uint64_t>{64}, 4);
  varek_core::NodeInfo info;
  CmTypes out;
  for (auto _ : state) {
    // The mask keeps the index within the map's 64 entries: after 63 comes 64 & 63 = 0.
    info.index = (info.index + 1) & 63;
    map.set(info, CmTypes::F64(1.5));
    benchmark::DoNotOptimize(map.try_get(0, 0, info.index, out));
  }
}
BENCHMARK(BM_ResultSetGetScalar);

// Same loop as the scalar case but with a string, so the gap between the two figures is the cost
// of the payload.
void BM_ResultSetGetBoxed(benchmark::State& state) {
  varek_core::LockFreeResultMap map(std::vector<uint64_t>{64}, 4);
  varek_core::NodeInfo info;
  // Built once, outside the loop, so constructing the string from the literal is not timed.
  const CmTypes value = CmTypes::String("payload");
  CmTypes out;
  for (auto _ : state) {
    info.index = (info.index + 1) & 63;
    map.set(info, value);
    benchmark::DoNotOptimize(map.try_get(0, 0, info.index, out));
  }
}
BENCHMARK(BM_ResultSetGetBoxed);

}  // namespace

BENCHMARK_MAIN();
