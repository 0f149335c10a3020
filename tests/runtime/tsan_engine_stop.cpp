// A stop request (what the program's SIGINT and SIGTERM handler sets) while
// frames run, written for the ThreadSanitizer build: the run returns, no
// frame starts or completes afterwards, and every frame whose last task ran
// is either counted or still holds its slot (what the summary calls
// incomplete). Frames complete on the worker (plain graph) or on the
// resolution thread (a conditional node), with one and two workers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/fd_latch.hpp"
#include "engine_harness.hpp"
#include "runtime/shared_data.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSinkNode = 2;  // the sink's id argument (probe convention)

std::string graph(bool conditional) {
  const std::string cond =
      conditional ? R"(, "condition": {"function": "noop", "args": [], "operation": "Neq", "value": "1", "value_type": "i32"})"
                  : "";
  return R"({"nodes": [
    {"name": "a", "factor": 2, "function": "probe", "args": [{"type": "u64", "value": "0"}, {"type": "$ref", "value": "$index"}]},
    {"name": "b", "factor": 2, "function": "probe", "args": [{"type": "u64", "value": "1"}, {"type": "$ref", "value": "$index"},
      {"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}])" + cond + R"(},
    {"name": "sink", "function": "probe", "args": [{"type": "u64", "value": "2"}, {"type": "$ref", "value": "$index"},
      {"type": "$barrier", "predecessor": {"name": "b", "indexes": "0-1"}}]}]})";
}

TEST(EngineStop, AStopRequestEndsTheRunWithFinalCounts) {
  struct Case {
    bool conditional;
    uint64_t workers;
  };
  for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}}) {
    SCOPED_TRACE(std::string(c.conditional ? "conditional" : "plain") + ", workers " + std::to_string(c.workers));
    varek_probe::clear();
    const std::string json = graph(c.conditional);
    engine_test::RunOptions opt;
    opt.kind = 2;
    opt.workers = c.workers;
    opt.slots = 4;
    opt.frames = uint64_t{1} << 40;  // only the stop ends it
    opt.context = json;
    opt.watchdog = 60s;
    varek_core::FdLatch stop;
    std::shared_ptr<varek_core::VarekRt> held;
    std::thread requester;
    opt.on_built = [&](const std::shared_ptr<varek_core::VarekRt>& rt) {
      held = rt;
      rt->set_stop_request(&stop);
      requester = std::thread([&, rt] {
        while (rt->live_counters().frames_completed < 200) std::this_thread::sleep_for(1ms);
        stop.set(SIGINT);
      });
    };
    const engine_test::RunStats stats = engine_test::run_graph(engine_test::load(json, opt.workers), opt);
    requester.join();
    ASSERT_TRUE(stats.built) << stats.build_error;
    const varek_core::SharedData& sd = held->shared();
    EXPECT_GE(stats.frames_completed, 200u);
    EXPECT_TRUE(sd.shutdown.load());
    // After the shutdown no frame completes, whatever the workers still run:
    // the count now is the one the run reported.
    EXPECT_EQ(sd.telemetry.frames_completed.load(), stats.frames_completed);
    const uint64_t held_slots = sd.slot_data.table.copy_for_outside_reader().second.size();
    uint64_t sink_runs = 0;
    for (const auto& call : varek_probe::calls()) sink_runs += call.node == kSinkNode ? 1 : 0;
    EXPECT_GE(sink_runs, stats.frames_completed);
    EXPECT_LE(sink_runs, stats.frames_completed + held_slots) << "a frame whose sink ran was neither counted nor held";
    held.reset();
  }
}

}  // namespace
