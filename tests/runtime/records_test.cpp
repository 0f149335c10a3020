// --record on every execution path: tasks the scheduler runs, tasks a worker
// keeps or runs as a bulk, and frame programs must all leave their rows, so
// that recording does not have to turn the fast paths off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "runtime/engine_records.hpp"
#include "telemetry/async_recorder.hpp"

namespace {

using engine_test::RunOptions;

struct Row {
  unsigned long long slot, job, t0, t1, worker, task, index;
};

std::vector<Row> read_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  if (!std::getline(in, line)) return rows;
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  while (std::getline(in, line)) {
    Row r{};
    EXPECT_EQ(std::sscanf(line.c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &r.slot, &r.job, &r.t0, &r.t1,
                          &r.worker, &r.task, &r.index),
              7)
        << line;
    rows.push_back(r);
  }
  return rows;
}

std::string node(const std::string& name, int factor, const std::string& args = "") {
  return R"({"name":")" + name + R"(","factor":)" + std::to_string(factor) + R"(,"function":"probe","args":[)" +
         R"({"type":"u64","value":"0"},{"type":"$ref","value":"$index"})" + (args.empty() ? "" : "," + args) + "]}";
}
std::string edge(const char* type, const std::string& pred, const std::string& idx) {
  return std::string(R"({"type":")") + type + R"(","predecessor":{"name":")" + pred + R"(","indexes":")" + idx +
         R"("}})";
}

// A start node, a barrier fan-out, one-to-one instances and a sink: kept
// tasks, bulk tasks and dispatched tasks, depending on the options.
const std::string kGraph = R"({"nodes":[)" + node("a", 2) + "," + node("b", 4, edge("$barrier", "a", "0-1")) + "," +
                           node("c", 4, edge("$res", "b", "0")) + "," + node("d", 1, edge("$barrier", "c", "0-3")) +
                           "]}";
constexpr uint64_t kNodes = 4;
const uint64_t kFactor[kNodes] = {2, 4, 4, 1};

// Every instance of every recorded frame has one scheduler row (task_id =
// node, index = instance) and, past the start node, one task-start row;
// scheduler rows' job numbers are unique and increase per thread; all times
// lie within the run.
TEST(Records, EveryPathRecordsEveryInstance) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint64_t workers, slots;
    bool frame_program, no_fanout_bulk;
    std::optional<uint64_t> record_frame;
    bool expect_program;
  };
  const Case cases[] = {
      {"frame program", 2, 1, 1, true, true, std::nullopt, true},
      {"frame program, bulk ranges, two slots", 2, 1, 2, true, false, std::nullopt, true},
      {"frame program, one frame recorded", 2, 1, 2, true, false, 3, true},
      {"kept tasks (custom)", 2, 1, 2, false, true, std::nullopt, false},
      {"kept tasks (pool)", 0, 1, 2, false, true, std::nullopt, false},
      {"two workers", 2, 2, 2, false, true, std::nullopt, false},
      {"two workers, one frame recorded", 0, 2, 3, false, true, 4, false},
  };
  constexpr uint64_t kFrames = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opt;
    opt.kind = c.kind;
    opt.workers = c.workers;
    opt.slots = c.slots;
    opt.frames = kFrames;
    opt.frame_program = c.frame_program;
    opt.no_fanout_bulk = c.no_fanout_bulk;
    opt.record = true;
    opt.record_frame = c.record_frame;
    opt.record_csv = testing::TempDir() + "records_paths.csv";
    std::remove(opt.record_csv.c_str());
    const auto before = std::chrono::steady_clock::now();
    const auto stats = engine_test::run_graph(engine_test::load(kGraph, c.workers), opt);
    const uint64_t elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count());
    ASSERT_TRUE(stats.built) << stats.build_error;
    ASSERT_EQ(stats.frames_completed, kFrames);
    EXPECT_EQ(stats.frame_program, c.expect_program);

    const uint64_t frames = c.record_frame ? 1 : kFrames;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> sched, start;  // (node, instance) -> rows
    std::set<unsigned long long> jobs, slots;
    std::map<std::pair<unsigned long long, unsigned long long>, unsigned long long> last_inline;  // (slot, worker)
    for (const Row& r : read_rows(opt.record_csv)) {
      EXPECT_LE(r.t0, r.t1);
      EXPECT_LE(r.t1, elapsed);
      if (r.task < kNodes) {
        sched[{r.task, r.index}]++;
        EXPECT_TRUE(jobs.insert(r.job).second) << "job " << r.job << " twice";
        if (r.job >= varek_core::kInlineJobBase) {
          auto [it, fresh] = last_inline.try_emplace({r.slot, r.worker}, 0);
          EXPECT_GT(r.job, it->second);
          it->second = r.job;
        }
      }
      for (uint16_t n = 1; n < kNodes; ++n) {
        if (r.task == varek_core::task_start_record_id(n)) start[{n, r.index}]++;
      }
      if (r.task < kNodes) slots.insert(r.slot);
    }
    if (c.record_frame) {
      EXPECT_EQ(slots.size(), 1u);
    }
    for (uint16_t n = 0; n < kNodes; ++n) {
      for (uint64_t i = 0; i < kFactor[n]; ++i) {
        // A bulk task the scheduler ran is one row, under its first instance.
        if (!(n == 1 && !c.no_fanout_bulk && !c.expect_program)) {
          EXPECT_EQ((sched[{n, i}]), frames) << "node " << n << " instance " << i;
        }
        if (n > 0) {
          EXPECT_EQ((start[{n, i}]), frames) << "node " << n << " instance " << i;
        }
      }
    }
  }
}

}  // namespace
