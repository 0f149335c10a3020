// Runtime assembly refuses a plan the machine cannot hold, before allocating
// its tables; the snapshot reports the documented per-frame totals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/graph_gen.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dump.hpp"
#include "runtime/memory_estimate.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

// A builder for `json` with one worker on the thread pool, ready to build.
VarekRtBuilder builder_for(const std::string& json, uint64_t slots) {
  auto spec = graph_gen::from_json_str(json, 1);
  EXPECT_TRUE(spec.ok()) << spec.error();
  SchedulerConfig sc;
  sc.epoch = std::chrono::steady_clock::now();
  sc.core_offset = 0;
  sc.workers = 1;
  sc.system_threads = 1;
  sc.receiver_threads = 0;
  sc.kind = 1;
  sc.usable_cores = std::vector<uint64_t>{0, 1, 2};
  auto sched = create_scheduler(sc);
  VarekRtBuilder b;
  b.config.slots = slots;
  b.config.max_frames = slots;
  b.scheduler = sched;
  b.start = sc.epoch;
  auto group_of = [&](const std::optional<WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); };
  b.compiled = std::make_shared<GraphCompiled>(compile(std::move(spec).value(), group_of));
  return b;
}

// Two nodes of 2^20 instances: within the loader's bound, but 64 slots of
// them take gigabytes.
const char* kWide = R"({"nodes":[
  {"name":"a","factor":1048576,"function":"noop","args":[]},
  {"name":"b","factor":1048576,"function":"noop","args":[{"type":"$dep","predecessor":{"name":"a","indexes":"0"}}]}]})";

TEST(BuildLimits, EstimateGrowsWithSlotsAndInstances) {
  VarekRtBuilder b = builder_for(kWide, 1);
  const GraphCompiled& plan = *b.compiled;
  EXPECT_EQ(total_instances(plan), 2u << 20);
  const uint64_t one = estimate_runtime_bytes(plan, MemoryInputs{1, 1, 1, 0});
  const uint64_t many = estimate_runtime_bytes(plan, MemoryInputs{64, 64, 1, 0});
  // At least the three result-map arrays (17 bytes a cell) and the counter
  // words for every slot and instance.
  EXPECT_GE(one, (2u << 20) * (17u + 8u));
  EXPECT_GE(many, 64 * one - 64 * 1024);
  // A queue capacity near 2^64 saturates instead of wrapping to a small figure.
  EXPECT_EQ(estimate_runtime_bytes(plan, MemoryInputs{1, 1, ~uint64_t{0}, 0}), ~uint64_t{0});
}

TEST(BuildLimits, RefusesAPlanBeyondTheAvailableMemory) {
  struct Case {
    uint64_t slots;
    uint64_t available;
    bool builds;
  };
  const Case cases[] = {
      {64, uint64_t{1} << 30, false},  // ~3.5 GB of tables against 1 GiB
      {1, uint64_t{1} << 20, false},   // even one slot needs more than 1 MiB
      {1, uint64_t{1} << 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    VarekRtBuilder b = builder_for(kWide, c.slots);
    b.available_memory = c.available;
    auto rt = b.build();
    if (c.builds) {
      EXPECT_TRUE(rt.ok()) << rt.error().display();
      continue;
    }
    ASSERT_FALSE(rt.ok());
    const std::string msg = rt.error().display();
    EXPECT_EQ(msg.rfind("invalid config: the runtime needs about ", 0), 0u) << msg;
    EXPECT_NE(msg.find(fmt::format("for {} slots of 2097152 node instances", c.slots)), std::string::npos) << msg;
    EXPECT_NE(msg.find(fmt::format("but only {} MiB ({} bytes) of memory is available", c.available >> 20,
                                   c.available)),
              std::string::npos)
        << msg;
  }
}

// The snapshot's total leaves start nodes out; the slot's pending count,
// which must keep the frame open until its start tasks ran, does not.
TEST(BuildLimits, SnapshotTotalExcludesStartNodes) {
  VarekRtBuilder b = builder_for(R"({"nodes":[
    {"name":"a","function":"noop","args":[]},
    {"name":"b","function":"noop","args":[{"type":"$res","predecessor":{"name":"a","indexes":"0"}}]}]})",
                                 1);
  auto rt = b.build();
  ASSERT_TRUE(rt.ok()) << rt.error().display();
  const nlohmann::json doc = StateDumper::dump_value(rt.value()->shared());
  EXPECT_EQ(doc["graph"]["total_tasks_per_frame"], 1u);
  EXPECT_EQ(doc["graph"]["total_cond_tasks_per_frame"], 0u);
  EXPECT_EQ(doc["slots"][0]["pending_tasks"], 2u);
}

}  // namespace
}  // namespace varek_core
