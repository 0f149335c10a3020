// A task may be released before a result it reads exists (the counter
// releases instances one by one, but an argument can name other predecessor
// instances). With one worker the producer sits queued behind the waiting
// task; the run must still finish, on every scheduler.
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace {

const char* kSingleIndexOfWiderPredecessor = R"({"nodes":[
  {"name":"a","factor":8,"function":"probe","args":[{"type":"u64","value":"0"},{"type":"$ref","value":"$index"}]},
  {"name":"b","factor":2,"function":"probe","priority":"high","args":[{"type":"u64","value":"1"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"a","indexes":"5"}}]}]})";

const char* kSeveralIndexesNotOnePerInstance = R"({"nodes":[
  {"name":"a","factor":8,"function":"probe","args":[{"type":"u64","value":"0"},{"type":"$ref","value":"$index"}]},
  {"name":"b","factor":2,"function":"probe","priority":"high","args":[{"type":"u64","value":"1"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"a","indexes":"3,5,7"}}]},
  {"name":"c","factor":2,"function":"probe","args":[{"type":"u64","value":"2"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"b","indexes":"1"}}]}]})";

// Fan-out bulk tasks of the middle node complete in any order and release
// the last node's instances by count, not by the instance they read.
const char* kBulkThenOneToOne = R"({"nodes":[
  {"name":"a","factor":8,"function":"probe","args":[{"type":"u64","value":"0"},{"type":"$ref","value":"$index"}]},
  {"name":"b","factor":8,"function":"probe","args":[{"type":"u64","value":"1"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"a","indexes":"0"}}]},
  {"name":"c","factor":8,"function":"probe","priority":"high","args":[{"type":"u64","value":"2"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"b","indexes":"3"}}]}]})";

// Coalesced barrier runs of the middle node complete as bulk tasks, while
// single instances of it complete one by one: the one-to-one edge to the last
// node must release the instance each arrival names either way.
const char* kCoalescedRunThenOneToOne = R"({"nodes":[
  {"name":"a","factor":8,"function":"probe","args":[{"type":"u64","value":"0"},{"type":"$ref","value":"$index"}]},
  {"name":"b","factor":5,"function":"probe","group_size":3,"args":[{"type":"u64","value":"1"},
    {"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"a","indexes":"0-7","group_by":7}}]},
  {"name":"c","factor":5,"function":"probe","args":[{"type":"u64","value":"2"},
    {"type":"$ref","value":"$index"},{"type":"$dep","predecessor":{"name":"b","indexes":"3"}}]}]})";

TEST(EngineNoHang, OneWorkerFinishesWhenAWaitedResultIsQueuedBehind) {
  for (const char* json :
       {kSingleIndexOfWiderPredecessor, kSeveralIndexesNotOnePerInstance, kBulkThenOneToOne, kCoalescedRunThenOneToOne}) {
    for (uint8_t kind : {uint8_t{2}, uint8_t{1}, uint8_t{0}}) {
      for (int flags = 0; flags < 4; ++flags) {
        engine_test::RunOptions opt;
        opt.kind = kind;
        opt.workers = 1;
        opt.slots = 2;
        opt.frames = 20;
        opt.inline_continuation = (flags & 1) != 0;
        opt.coalesce_barriers = (flags & 2) != 0;
        varek_probe::clear();
        auto spec = engine_test::load(json, 1);
        const auto copy = spec;
        const auto stats = engine_test::run_graph(std::move(spec), opt);
        ASSERT_TRUE(stats.built);
        EXPECT_EQ(stats.frames_completed, 20u) << opt.label();
        EXPECT_EQ(engine_test::check_calls(copy, varek_probe::calls(), 20, 1), "") << opt.label();
      }
    }
  }
}

}  // namespace
