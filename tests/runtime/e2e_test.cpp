// End-to-end runs through the library: every instance of every frame runs
// once and receives the right predecessor results, for each kind of edge,
// on both schedulers and with the engine's option flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "runtime/execute.hpp"
#include "runtime/varek_rt.hpp"

namespace {

using engine_test::RunOptions;

// A probe node: argument 0 its id, argument 1 its instance index, then `args`.
std::string probe(const std::string& name, int id, int factor, const std::string& args = "",
                  const std::string& extra = "") {
  std::string a = R"({"type":"u64","value":")" + std::to_string(id) + R"("},{"type":"$ref","value":"$index"})";
  if (!args.empty()) a += "," + args;
  return R"({"name":")" + name + R"(","factor":)" + std::to_string(factor) + R"(,"function":"probe","args":[)" + a +
         "]" + extra + "}";
}
std::string res(const std::string& pred, const std::string& idx, const std::string& type = "$res") {
  return R"({"type":")" + type + R"(","predecessor":{"name":")" + pred + R"(","indexes":")" + idx + R"("}})";
}
std::string barrier(const std::string& pred, const std::string& idx, int group_by = 0) {
  std::string g = group_by ? R"(,"group_by":)" + std::to_string(group_by) : "";
  return R"({"type":"$barrier","predecessor":{"name":")" + pred + R"(","indexes":")" + idx + "\"" + g + "}}";
}
std::string graph(const std::vector<std::string>& nodes, const std::string& extra = "") {
  std::string s = R"({"nodes":[)";
  for (size_t k = 0; k < nodes.size(); ++k) s += (k ? "," : "") + nodes[k];
  return s + "]" + extra + "}";
}

struct Shape {
  const char* name;
  std::string json;
};

// One graph per edge kind; ids follow the file order.
std::vector<Shape> shapes() {
  return {
      {"one_to_one_and_offset",
       graph({probe("a", 0, 4), probe("b", 1, 4, res("a", "0")), probe("c", 2, 4, res("b", "1")),
              probe("d", 3, 1, res("c", "0-3") + "," + barrier("c", "0-3"))})},
      {"multi_index",
       graph({probe("a", 0, 8), probe("b", 1, 4, res("a", "0,1,2")), probe("c", 2, 4, res("b", "0-3")),
              probe("d", 3, 4, res("a", "2-5")), probe("e", 4, 1, res("c", "0") + "," + res("d", "0,1") + "," +
                                                                   res("a", "7"))})},
      {"group_size_and_group_by",
       graph({probe("a", 0, 8, "", R"(,"group_size":2)"), probe("b", 1, 8, res("a", "1"), R"(,"group_size":2)"),
              probe("c", 2, 4, res("b", "0") + "," + barrier("b", "0-7", 2)),
              probe("d", 3, 8, res("a", "0") + "," + barrier("a", "0-7", 4), R"(,"group_size":4)")})},
      {"barriers_and_fanout",
       graph({probe("src", 0, 1), probe("wide", 1, 16, res("src", "0")), probe("pair", 2, 16, res("wide", "0")),
              probe("sink", 3, 1, res("pair", "0-15") + "," + barrier("pair", "0-15"))})},
      {"objects_index_workers_dep",
       graph({probe("a", 0, 3, R"({"type":"$ref","value":"one"},{"type":"$ref","value":"three"},)"
                               R"({"type":"$ref","value":"$workers"},{"type":"i32","value":"-5"},{"type":"u64"})"),
              probe("b", 1, 3, res("a", "0", "$dep") + "," + res("a", "1")),
              probe("c", 2, 1, res("b", "0-2", "$dep") + "," + res("a", "2"))},
             R"(,"initializations":[{"name":"one","args":[{"type":"String","value":"solo"}]},)"
             R"({"name":"three","factor":3,"function":"first_arg","args":[{"type":"usize","value":"$index"}]}])")},
      {"chain",
       graph({probe("c0", 0, 1), probe("c1", 1, 1, res("c0", "0")), probe("c2", 2, 1, res("c1", "0")),
              probe("c3", 3, 1, res("c2", "0")), probe("c4", 4, 1, res("c3", "0"))})},
      {"isolated_start_node", graph({probe("alone", 0, 2), probe("a", 1, 1), probe("b", 2, 1, res("a", "0"))})},
      // Bulk completions: a barrier releases all of "wide" at once (one bulk
      // task with one worker); its completion releases a one-to-one edge
      // whose offset wraps ("rot" is no fan-out node: its successor has a
      // condition, which passes) and a barrier over all of it, which
      // releases "bar" whole; "bar" counts down "sink", of one instance.
      {"bulk_rotation_and_whole_releases",
       graph({probe("src", 0, 1), probe("wide", 1, 8, barrier("src", "0")), probe("rot", 2, 8, res("wide", "3")),
              probe("gate", 3, 8, res("rot", "0"),
                    R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
                    R"("operation":"Eq","value":"true","value_type":"bool"})"),
              probe("bar", 4, 4, barrier("wide", "0-7")), probe("sink", 5, 1, res("bar", "0-3")),
              probe("tail", 6, 1, res("sink", "0") + "," + res("gate", "5"))})},
  };
}

// Runs `json` with `opt`: every frame completes, and every instance ran once
// per frame with the right inputs.
void expect_right_calls(const std::string& json, const RunOptions& opt, const std::string& name) {
  varek_probe::clear();
  auto spec = engine_test::load(json, opt.workers);
  const auto copy = spec;
  const auto stats = engine_test::run_graph(std::move(spec), opt);
  ASSERT_TRUE(stats.built) << stats.build_error;
  EXPECT_EQ(stats.frames_completed, opt.frames) << name << " " << opt.label();
  EXPECT_EQ(engine_test::check_calls(copy, varek_probe::calls(), opt.frames, stats.workers), "")
      << name << " " << opt.label();
}

struct Variant {
  uint8_t kind;
  uint64_t workers;
  uint64_t slots;
  bool coalesce, inline_cont, no_fanout, slot_priority;
  uint64_t batching;
  bool general_args = false;  // every node gathers its arguments the general way
};

const Variant kVariants[] = {
    {2, 1, 1, false, false, false, false, 1},  {2, 2, 4, false, false, false, false, 1},
    {1, 2, 4, false, false, false, false, 1},  {0, 1, 3, false, false, false, false, 1},
    {2, 2, 4, true, false, false, false, 8},   {2, 1, 2, false, true, false, false, 1},
    {1, 2, 2, true, true, false, false, 4},    {2, 2, 3, false, false, true, false, 1},
    {2, 2, 3, false, false, false, true, 1},   {1, 1, 4, true, true, true, true, 2},
    {2, 1, 1, false, false, false, false, 1, true}, {1, 2, 4, false, false, false, false, 1, true},
};

class EngineShapes : public ::testing::TestWithParam<Variant> {};

TEST_P(EngineShapes, EveryInstanceOncePerFrameWithTheRightInputs) {
  const Variant v = GetParam();
  for (const Shape& shape : shapes()) {
    RunOptions opt;
    opt.kind = v.kind;
    opt.workers = v.workers;
    opt.slots = v.slots;
    opt.frames = 7;
    opt.coalesce_barriers = v.coalesce;
    opt.inline_continuation = v.inline_cont;
    opt.no_fanout_bulk = v.no_fanout;
    opt.slot_priority = v.slot_priority;
    opt.batching_size = v.batching;
    if (v.general_args) setenv("VAREK_DISABLE_ARG_TEMPLATES", "1", 1);
    expect_right_calls(shape.json, opt, shape.name);
    unsetenv("VAREK_DISABLE_ARG_TEMPLATES");
  }
}

INSTANTIATE_TEST_SUITE_P(SchedulersAndFlags, EngineShapes, ::testing::ValuesIn(kVariants));

// --- frame programs ----------------------------------------------------------

// A grid where each cell reads its left and upper neighbours.
std::string grid(int rows, int cols) {
  std::vector<std::string> nodes;
  const auto name = [](int r, int c) {
    std::string n = "g";
    return n.append(std::to_string(r)).append("_").append(std::to_string(c));
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::string args;
      if (c > 0) args += res(name(r, c - 1), "0");
      if (r > 0) {
        if (!args.empty()) args += ',';
        args += res(name(r - 1, c), "0");
      }
      nodes.push_back(probe(name(r, c), r * cols + c, 1, args));
    }
  }
  return graph(nodes);
}

std::vector<std::pair<uint64_t, uint64_t>> call_order() {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& c : varek_probe::calls()) out.emplace_back(c.node, c.instance);
  return out;
}

// With one worker and a plain graph the builder replays the worker once and
// runs each frame as that record: the calls must be those of the general
// path, in its order, and every later frame must get the right inputs.
TEST(FrameProgram, RunsTheGeneralPathsCallsInItsOrder) {
  struct Case {
    const char* name;
    std::string json;
    bool program;  // the plan must allow one (else: whichever the builder chose)
  };
  std::vector<Case> cases = {
      {"grid", grid(4, 5), true},
      {"wide start, barrier, offset read and a second barrier",
       graph({probe("a", 0, 3), probe("b", 1, 2, barrier("a", "0-2")), probe("c", 2, 1, res("b", "1")),
              probe("d", 3, 1, res("c", "0") + "," + barrier("b", "0-1"))}),
       true},
      {"one-to-one fan-out between barriers",
       graph({probe("a", 0, 4), probe("b", 1, 4, res("a", "0")), probe("c", 2, 4, barrier("b", "0-3")),
              probe("d", 3, 4, res("c", "1")), probe("e", 4, 1, barrier("d", "0-3"))}),
       true},
  };
  for (const Shape& shape : shapes()) cases.push_back({shape.name, shape.json, false});
  for (const Case& c : cases) {
    for (bool no_fanout : {false, true}) {
      std::vector<std::pair<uint64_t, uint64_t>> order[2];
      for (bool program : {false, true}) {
        RunOptions opt;
        opt.workers = 1;
        opt.frames = 1;
        opt.no_fanout_bulk = no_fanout;
        opt.frame_program = program;
        varek_probe::clear();
        const auto stats = engine_test::run_graph(engine_test::load(c.json, 1), opt);
        ASSERT_TRUE(stats.built) << stats.build_error;
        EXPECT_FALSE(!program && stats.frame_program) << c.name;
        if (program && c.program) {
          EXPECT_TRUE(stats.frame_program) << c.name;
        }
        order[program] = call_order();
      }
      EXPECT_EQ(order[1], order[0]) << c.name << (no_fanout ? " no-fanout" : "");
    }
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      RunOptions opt;
      opt.kind = kind;
      opt.workers = 1;
      opt.slots = 3;
      opt.frames = 6;
      expect_right_calls(c.json, opt, c.name);
    }
  }
}

// Only one worker runs frame programs; what observes tasks keeps them.
TEST(FrameProgram, OnlyForOneWorkerWhateverObserves) {
  // Timing observes the program step by step; records give each step the
  // rows the scheduler and the task start would have written.
  const std::string json = grid(2, 2);
  struct Case {
    const char* name;
    uint64_t workers;
    bool timing, record, program;
  };
  const Case cases[] = {{"two workers", 2, false, false, false},
                        {"timing", 1, true, false, true},
                        {"records", 1, false, true, true}};
  for (const Case& c : cases) {
    RunOptions opt;
    opt.workers = c.workers;
    opt.timing = c.timing;
    opt.record = c.record;
    opt.frames = 3;
    const auto stats = engine_test::run_graph(engine_test::load(json, c.workers), opt);
    ASSERT_TRUE(stats.built) << stats.build_error;
    EXPECT_EQ(stats.frames_completed, 3u) << c.name;
    EXPECT_EQ(stats.frame_program, c.program) << c.name;
  }
}

// --- conditions ------------------------------------------------------------

std::string cond_value_node(const std::string& name, const std::string& value) {
  return R"({"name":")" + name + R"(","function":"first_arg","args":[{"type":"u64","value":")" + value + R"("}]})";
}

uint64_t calls_of(uint64_t node) {
  uint64_t n = 0;
  for (const auto& c : varek_probe::calls()) n += c.node == node ? 1 : 0;
  return n;
}

// One worker and one resolution thread: the tightest layout for waits.
RunOptions one_worker(uint8_t kind, uint64_t slots, uint64_t frames, const std::string& json) {
  RunOptions opt;
  opt.kind = kind;
  opt.workers = 1;
  opt.system_threads = 1;
  opt.slots = slots;
  opt.frames = frames;
  opt.context = json;
  opt.watchdog = std::chrono::seconds(60);
  return opt;
}

struct CondCase {
  const char* name;
  std::string json;
  uint64_t node;     // probe id of the conditional node
  uint64_t expected;  // its calls over 5 frames
};

TEST(EngineConditions, NodeConditionsAndConditionalArgumentsPassOrFail) {
  const std::string node_cond_true =
      R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],"operation":"Eq","value":"true","value_type":"bool"})";
  const std::string node_cond_false =
      R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],"operation":"Eq","value":"false","value_type":"bool"})";
  const std::string node_cond_neq =
      R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],"operation":"Neq","value":"false","value_type":"bool"})";
  auto cond_arg = [](const std::string& op, const std::string& value) {
    return R"({"type":"$res","predecessor":{"name":"v","indexes":"0"},"condition":{"operation":")" + op +
           R"(","value":")" + value + R"(","value_type":"u64"}})";
  };
  const CondCase cases[] = {
      {"node condition passes", graph({probe("a", 0, 1), probe("s", 1, 1, res("a", "0"), node_cond_true)}), 1, 5},
      {"node condition fails", graph({probe("a", 0, 1), probe("s", 1, 1, res("a", "0"), node_cond_false)}), 1, 0},
      {"Neq passes", graph({probe("a", 0, 1), probe("s", 1, 1, res("a", "0"), node_cond_neq)}), 1, 5},
      {"conditional argument passes",
       graph({cond_value_node("v", "5"), probe("s", 1, 1, cond_arg("Eq", "5"))}), 1, 5},
      {"conditional argument fails", graph({cond_value_node("v", "5"), probe("s", 1, 1, cond_arg("Eq", "6"))}), 1, 0},
      {"Gt never passes", graph({cond_value_node("v", "5"), probe("s", 1, 1, cond_arg("Gt", "1"))}), 1, 0},
  };
  for (uint8_t kind : {uint8_t{2}, uint8_t{1}}) {
    for (const CondCase& c : cases) {
      RunOptions opt;
      opt.kind = kind;
      opt.workers = 2;
      opt.slots = 2;
      opt.frames = 5;
      varek_probe::clear();
      const auto stats = engine_test::run_graph(engine_test::load(c.json, opt.workers), opt);
      ASSERT_TRUE(stats.built) << stats.build_error;
      EXPECT_EQ(stats.frames_completed, 5u) << c.name;
      EXPECT_EQ(calls_of(c.node), c.expected) << c.name << " kind " << int(kind);
    }
  }
}

// An instance of a conditional node is evaluated when it is released and,
// after a failure, again on every later arrival of its group; the failure at
// the group's last arrival is final. It runs at most once per frame, is
// counted off exactly once (run or skipped), and a skipped instance still
// releases its successors. s (factor N) waits for the N completions of p
// (one `$dep` index per instance: the releasing instance): its instance j is
// released after j + 1 of them and can be evaluated N - j times.
TEST(EngineConditions, PassFailSequencesRunEachInstanceAtMostOnce) {
  struct Case {
    uint64_t factor;
    std::vector<std::string> script;  // per instance of s
  } cases[] = {
      {1, {"P"}},
      {1, {"F"}},
      {1, {"FP"}},  // one evaluation only: skipped
      {2, {"FP", "P"}},
      {2, {"FFFP", "F"}},
      {2, {"FFP", "FP"}},
      {5, {"P", "FP", "FFFP", "FFFFFFP", "P"}},
      {5, {"FFFFFFFFFP", "F", "FFFFFFFP", "FFFP", "FP"}},
      {5, {"FFFFP", "FFFFP", "FFP", "FP", "FP"}},  // each on its last evaluation, or one too late
  };
  for (const Case& c : cases) {
    const uint64_t n = c.factor;
    const std::string cond =
        R"(,"condition":{"function":"scripted","args":[{"type":"$ref","value":"$index"}],)"
        R"("operation":"Eq","value":"true","value_type":"bool"})";
    const std::string json =
        graph({probe("p", 0, static_cast<int>(n)),
               probe("s", 1, static_cast<int>(n), res("p", "0-" + std::to_string(n - 1), "$dep"), cond),
               probe("d", 2, 1, barrier("s", "0-" + std::to_string(n - 1)))});
    std::vector<uint64_t> expected(n, 0);
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t evaluations = n - j;
      const auto first_pass = c.script[j].find('P');
      expected[j] = first_pass != std::string::npos && first_pass < evaluations ? 1 : 0;
    }
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      SCOPED_TRACE(testing::Message() << "factor " << n << " script " << testing::PrintToString(c.script)
                                      << " kind " << int(kind));
      const RunOptions opt = one_worker(kind, 1, 1, json);
      varek_probe::clear();
      varek_probe::set_script(c.script);
      const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
      ASSERT_TRUE(stats.built) << stats.build_error;
      EXPECT_EQ(stats.frames_completed, 1u);
      std::vector<uint64_t> ran(n, 0);
      uint64_t sink = 0;
      for (const auto& call : varek_probe::calls()) {
        if (call.node == 1) ++ran.at(call.instance);
        if (call.node == 2) ++sink;
      }
      EXPECT_EQ(ran, expected);
      EXPECT_EQ(sink, 1u);
    }
  }
}

// A condition may read a result that only exists after completions queued
// behind the one that released it. With one resolution thread and one
// worker the evaluation must not hold the loop: s's condition reads x,
// which q releases, and q's completion (q has a conditional successor) is
// resolved by the same thread after p's.
TEST(EngineConditions, AConditionWaitingForAnInputDoesNotStallTheOnlyResolutionThread) {
  const std::string pass = R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
                           R"("operation":"Eq","value":"true","value_type":"bool"})";
  const std::string reads_x = R"(,"condition":{"function":"is_odd","args":[)" + res("x", "0") +
                              R"(],"operation":"Neq","value":"true","value_type":"bool"})";
  const std::string json = graph({
      probe("a", 0, 1),
      probe("p", 1, 1, res("a", "0")),
      probe("q", 2, 1, res("a", "0")),
      probe("r", 3, 1, res("q", "0"), pass),
      probe("x", 4, 1, res("r", "0")),
      probe("s", 5, 1, res("p", "0"), reads_x),
      probe("t", 6, 1, res("p", "0") + "," + res("x", "0"), pass),
  });
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    const RunOptions opt = one_worker(kind, 1, 20, json);
    varek_probe::clear();
    const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
    ASSERT_TRUE(stats.built) << stats.build_error;
    EXPECT_EQ(stats.frames_completed, 20u) << "kind " << int(kind);
    EXPECT_EQ(calls_of(6), 20u) << "kind " << int(kind);
  }
}

// --- post nodes and run control ---------------------------------------------

TEST(EngineRunControl, PostNodesRunOnlyInThePollingRegime) {
  const std::string json =
      graph({probe("a", 0, 2), probe("b", 1, 2, res("a", "0"))},
            R"(,"post_nodes":[{"name":"post","factor":3,"function":"probe","args":[{"type":"u64","value":"100"},)"
            R"({"type":"$ref","value":"$index"},{"type":"$res","predecessor":{"name":"b","indexes":"0"}}]}])");
  for (uint8_t kind : {uint8_t{2}, uint8_t{1}}) {
    for (bool polling : {false, true}) {
      RunOptions opt;
      opt.kind = kind;
      opt.workers = 2;
      opt.slots = 2;
      opt.frames = 4;
      if (polling) {
        opt.max_runtime = 30;
        opt.poll_interval = std::chrono::milliseconds(20);
      }
      varek_probe::clear();
      const auto stats = engine_test::run_graph(engine_test::load(json, opt.workers), opt);
      ASSERT_TRUE(stats.built);
      EXPECT_EQ(stats.frames_completed, 4u);
      std::vector<uint64_t> post_instances;
      for (const auto& c : varek_probe::calls()) {
        if (c.node != 100) continue;
        post_instances.push_back(c.instance);
        // Predecessor results are not available to post nodes once the run stopped.
        EXPECT_EQ(c.args.size(), 2u);
      }
      std::sort(post_instances.begin(), post_instances.end());
      if (polling) {
        EXPECT_EQ(post_instances, (std::vector<uint64_t>{0, 1, 2})) << "kind " << int(kind);
      } else {
        EXPECT_TRUE(post_instances.empty());
      }
    }
  }
}

TEST(EngineRunControl, StopPredicateEndsAnUnfinishedRun) {
  // Far more frames than can run before the predicate stops the run.
  const std::string json = graph({probe("a", 0, 1), probe("b", 1, 1, res("a", "0"))});
  RunOptions opt;
  opt.kind = 2;
  opt.frames = 1000000000;
  opt.slots = 2;
  uint64_t seen_max = 0;
  opt.stop = [&](const varek_core::RunProgress& p) {
    seen_max = p.max_frames;
    return p.frames_completed >= 10;
  };
  varek_probe::clear();
  const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
  ASSERT_TRUE(stats.built);
  EXPECT_GE(stats.frames_completed, 10u);
  EXPECT_LT(stats.frames_completed, opt.frames);
  EXPECT_EQ(seen_max, opt.frames);
}

// With one worker and several frames in flight, a frame must not wait in the
// scheduler's queue while the worker keeps restarting other frames itself
// (the first frames once completed only at the end of the run). Seen in the
// order of the calls, not in times: no frame's start is overtaken by more
// than `slots` later frames (frames that started after it in number and
// finished entirely before its first call).
TEST(EngineRunControl, NoFrameWaitsWhileOthersRestart) {
  const std::string json = graph({probe("a", 0, 16), probe("b", 1, 16, res("a", "0")),
                                  probe("c", 2, 16, barrier("b", "0-15")), probe("d", 3, 1, barrier("c", "0-15"))});
  for (bool program : {true, false}) {
    for (uint8_t kind : {uint8_t{2}, uint8_t{1}}) {
      RunOptions opt;
      opt.kind = kind;
      opt.workers = 1;
      opt.slots = 4;
      opt.frames = 4000;
      opt.frame_program = program;
      varek_probe::clear();
      const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
      ASSERT_TRUE(stats.built);
      EXPECT_EQ(stats.frames_completed, opt.frames);
      struct Span {
        uint64_t first = UINT64_MAX, last = 0;
      };
      std::map<uint64_t, Span> frames;  // by frame number
      for (const auto& c : varek_probe::calls()) {
        Span& f = frames[c.frame];
        f.first = std::min(f.first, c.start);
        f.last = std::max(f.last, c.end);
      }
      ASSERT_EQ(frames.size(), opt.frames) << opt.label();
      // Walking frames from the highest number down, the ends of the later
      // frames seen so far, sorted: those below a frame's first call overtook it.
      std::vector<uint64_t> later_ends;
      uint64_t worst = 0, worst_frame = 0;
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const auto below = static_cast<uint64_t>(
            std::lower_bound(later_ends.begin(), later_ends.end(), it->second.first) - later_ends.begin());
        if (below > worst) {
          worst = below;
          worst_frame = it->first;
        }
        later_ends.insert(std::upper_bound(later_ends.begin(), later_ends.end(), it->second.last), it->second.last);
      }
      EXPECT_LE(worst, opt.slots) << opt.label() << (program ? "" : " no-program") << ": frame " << worst_frame;
    }
  }
}

}  // namespace

// --- predecessors read in several ways -----------------------------------------

// Each of these once hung on its first frame: the edge listened to fewer
// predecessor completions than the node counted (one argument's block or
// group replaced another's, a group_by routed completions to groups the node
// does not have, the last group's trailing instances were never released).
TEST(EngineRequirements, MixedArgumentsAndUnevenGroupsCompleteEveryFrame) {
  const Shape cases[] = {
      {"single index and barrier", graph({probe("a", 0, 2), probe("b", 1, 1, res("a", "0") + "," + barrier("a", "0-1"))})},
      {"barrier and single index", graph({probe("a", 0, 2), probe("b", 1, 1, barrier("a", "0-1") + "," + res("a", "0"))})},
      {"range and single index", graph({probe("a", 0, 2), probe("b", 1, 1, res("a", "0-1") + "," + res("a", "0"))})},
      {"dependency and barrier", graph({probe("a", 0, 2), probe("b", 1, 1, res("a", "0", "$dep") + "," + barrier("a", "0-1"))})},
      {"two offsets one-to-one", graph({probe("a", 0, 4), probe("b", 1, 4, res("a", "0") + "," + res("a", "1"))})},
      {"blocks far apart", graph({probe("a", 0, 8), probe("b", 1, 1, res("a", "2") + "," + res("a", "5"))})},
      {"read outside the barrier group",
       graph({probe("a", 0, 8), probe("b", 1, 8, barrier("a", "0-7", 4) + "," + res("a", "4"))})},
      {"group_by with more groups than instances", graph({probe("a", 0, 8), probe("b", 1, 1, barrier("a", "0-7", 4))})},
      {"group_by leaving a remainder", graph({probe("a", 0, 8), probe("b", 1, 3, barrier("a", "0-7", 2))})},
      {"one-to-one edge limited to a block",
       graph({probe("a", 0, 2), probe("b", 1, 2,
                                       R"({"type":"$res","predecessor":{"name":"a","indexes":"0","group_by":2}})")})},
      {"trailing instances of the last group",
       graph({probe("a", 0, 5), probe("b", 1, 5, barrier("a", "0-4"), R"(,"group_size":2)")})},
  };
  for (const Shape& c : cases) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      const RunOptions opt = one_worker(kind, 2, 6, c.json);
      varek_probe::clear();
      auto spec = engine_test::load(c.json, 1);
      const auto copy = spec;
      const auto stats = engine_test::run_graph(std::move(spec), opt);
      ASSERT_TRUE(stats.built) << stats.build_error;
      EXPECT_EQ(stats.frames_completed, 6u) << c.name << " kind " << int(kind);
      EXPECT_EQ(engine_test::check_calls(copy, varek_probe::calls(), 6, stats.workers), "")
          << c.name << " kind " << int(kind);
    }
  }
}

// A conditional node whose instances fail still releases its successors,
// which read None in place of the skipped results.
TEST(EngineConditions, SuccessorsOfAFailedConditionalNodeRun) {
  const std::string fails = R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
                            R"("operation":"Eq","value":"false","value_type":"bool"})";
  const std::string json = graph({probe("a", 0, 2), probe("c", 1, 2, res("a", "0"), fails),
                                  probe("d", 2, 1, res("c", "1") + "," + barrier("c", "0-1"))});
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    const RunOptions opt = one_worker(kind, 2, 5, json);
    varek_probe::clear();
    const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
    ASSERT_TRUE(stats.built) << stats.build_error;
    EXPECT_EQ(stats.frames_completed, 5u);
    EXPECT_EQ(calls_of(1), 0u);
    ASSERT_EQ(calls_of(2), 5u);
    for (const auto& call : varek_probe::calls()) {
      if (call.node == 2) {
        EXPECT_TRUE(call.args.at(2).is(varek_types::Tag::None)) << call.args.at(2).debug_text();
      }
    }
  }
}

// The group rule for single-index reads, with expected instances computed by
// hand (the harness's own model uses the same formula, so it cannot catch a
// wrong one): instance i of a node with group_size g reads (i / g) * G + d,
// G being the predecessor's group_size, else the argument's group_by, else
// the predecessor's factor.
TEST(EngineReads, GroupRuleReadsTheHandComputedInstances) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<uint64_t> reads;  // predecessor instance read by instance i of node 1
  } cases[] = {
      {"predecessor group_size",
       graph({probe("a", 0, 16, "", R"(,"group_size":4)"), probe("b", 1, 8, res("a", "1"), R"(,"group_size":2)")}),
       {1, 1, 5, 5, 9, 9, 13, 13}},
      {"argument group_by",
       graph({probe("a", 0, 8), probe("b", 1, 4,
                                       R"({"type":"$res","predecessor":{"name":"a","indexes":"2","group_by":3}})",
                                       R"(,"group_size":2)")}),
       {2, 2, 5, 5}},
      {"predecessor factor", graph({probe("a", 0, 3), probe("b", 1, 4, res("a", "0"), R"(,"group_size":2)")}),
       {0, 0, 3, 3}},
  };
  for (const Case& c : cases) {
    RunOptions opt;
    opt.frames = 1;
    opt.context = c.json;
    varek_probe::clear();
    const auto stats = engine_test::run_graph(engine_test::load(c.json, 1), opt);
    ASSERT_TRUE(stats.built) << stats.build_error;
    ASSERT_EQ(stats.frames_completed, 1u) << c.name;
    std::map<uint64_t, uint64_t> output_of_a;
    for (const auto& call : varek_probe::calls())
      if (call.node == 0) output_of_a[call.instance] = call.output;
    uint64_t checked = 0;
    for (const auto& call : varek_probe::calls()) {
      if (call.node != 1) continue;
      const uint64_t want = c.reads.at(call.instance);
      ASSERT_EQ(call.args.size(), 3u);
      if (want >= output_of_a.size()) {
        EXPECT_TRUE(call.args[2].is(varek_types::Tag::None)) << c.name << " instance " << call.instance;
      } else {
        EXPECT_EQ(call.args[2], varek_types::CmTypes::U64(output_of_a.at(want))) << c.name << " instance " << call.instance;
      }
      ++checked;
    }
    EXPECT_EQ(checked, c.reads.size()) << c.name;
  }
}

// A `$res` with as many indexes as the node has instances gives each
// instance the result of the predecessor instance whose completion released
// it: over a frame, the node sees each predecessor instance once, whatever
// path runs it (fan-out bulk tasks once gave every instance the last one).
TEST(EngineReads, EachInstanceReadsTheInstanceThatReleasedIt) {
  const Shape cases[] = {
      {"start node to a reader of all its instances",
       graph({probe("a", 0, 4), probe("b", 1, 4, res("a", "0-3"))})},
      {"bulk-released node to a reader of all its instances",
       graph({probe("s", 0, 1), probe("a", 1, 4, barrier("s", "0")), probe("b", 2, 4, res("a", "0-3"))})},
      {"block of a wider predecessor",
       graph({probe("a", 0, 8), probe("b", 1, 4, res("a", "2-5"))})},
  };
  struct Flags {
    uint8_t kind;
    uint64_t workers, slots;
    bool no_fanout, timing, record, program, inline_cont;
  };
  const Flags flags[] = {
      {2, 1, 1, false, false, false, true, false}, {1, 1, 1, false, false, false, true, false},
      {0, 1, 3, false, false, false, true, false}, {2, 1, 2, true, false, false, true, false},
      {2, 1, 1, false, true, false, true, false},  {2, 1, 1, false, false, true, true, false},
      {1, 1, 2, false, true, true, false, false},  {2, 2, 3, false, false, false, true, false},
      {1, 2, 2, false, true, false, true, true},   {0, 2, 4, true, false, true, true, false},
      {2, 1, 2, false, false, false, false, true},
  };
  for (const Shape& c : cases) {
    const auto spec = engine_test::load(c.json, 1);
    const uint16_t reader = static_cast<uint16_t>(spec.graph.nodes.size() - 1);
    const uint16_t pred = reader - 1;
    for (const Flags& f : flags) {
      RunOptions opt;
      opt.kind = f.kind;
      opt.workers = f.workers;
      opt.slots = f.slots;
      opt.frames = 5;
      opt.no_fanout_bulk = f.no_fanout;
      opt.timing = f.timing;
      opt.record = f.record;
      opt.frame_program = f.program;
      opt.inline_continuation = f.inline_cont;
      opt.context = c.json;
      varek_probe::clear();
      const auto stats = engine_test::run_graph(engine_test::load(c.json, f.workers), opt);
      ASSERT_TRUE(stats.built) << stats.build_error;
      ASSERT_EQ(stats.frames_completed, 5u) << c.name << " " << opt.label();
      std::map<uint64_t, std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> source;  // output -> (frame, instance)
      for (const auto& call : varek_probe::calls())
        if (call.node == pred) source[call.output] = {{call.slot, call.gen}, call.instance};
      std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> seen;  // frame -> instances read
      for (const auto& call : varek_probe::calls()) {
        if (call.node != reader) continue;
        ASSERT_EQ(call.args.size(), 3u);
        const auto it = source.find(call.args[2].is(varek_types::Tag::U64) ? call.args[2].as_u64() : 0);
        ASSERT_NE(it, source.end()) << c.name << " " << opt.label() << ": " << call.args[2].debug_text();
        EXPECT_EQ(it->second.first, std::pair(call.slot, call.gen)) << c.name << " " << opt.label();
        seen[{call.slot, call.gen}].push_back(it->second.second);
      }
      ASSERT_EQ(seen.size(), 5u) << c.name << " " << opt.label();
      const uint64_t first = spec.graph.nodes[reader].args[2].indexes.front();
      for (auto& [frame, reads] : seen) {
        std::sort(reads.begin(), reads.end());
        EXPECT_EQ(reads, (std::vector<uint64_t>{first, first + 1, first + 2, first + 3})) << c.name << " " << opt.label();
      }
    }
  }
}

// --- stale generations --------------------------------------------------------

// A task or a completion stamped with a generation the slot has left is
// dropped: nothing is stored and no counter of the slot's current frame moves.
TEST(EngineStale, OldGenerationTasksAndCompletionsTouchNothing) {
  const std::string json = graph({probe("a", 0, 2), probe("b", 1, 2, res("a", "0")), probe("c", 2, 1, barrier("b", "0-1"))});
  std::shared_ptr<varek_core::VarekRt> held;
  RunOptions opt;
  opt.frames = 3;
  opt.on_built = [&](const std::shared_ptr<varek_core::VarekRt>& rt) { held = rt; };
  const auto stats = engine_test::run_graph(engine_test::load(json, 1), opt);
  ASSERT_TRUE(stats.built) << stats.build_error;
  ASSERT_EQ(stats.frames_completed, 3u);
  auto& sd = const_cast<varek_core::SharedData&>(held->shared());
  const uint32_t gen = sd.slot_data.gen32(0);
  auto& slot = sd.slot_data.at(0);
  sd.results.frame->reinit_slot(0);
  const uint64_t pending = slot.slot_pending_tasks.load();
  const uint64_t before_b = sd.exec.counter->remaining_for(0, 1, 0, gen);
  const uint64_t before_c = sd.exec.counter->remaining_for(0, 2, 0, gen);
  const uint64_t calls = varek_probe::call_count();

  varek_core::NodeInfo old;
  old.slot = 0;
  old.node = 0;
  old.index = 1;
  old.gen = gen - 1;
  // An old task: not run, nothing stored, no completion resolved.
  varek_core::run_task(sd, old, sd.cache.nodes()[0].function, 0, nullptr);
  // An old completion resolved on a worker.
  EXPECT_FALSE(varek_core::worker_resolve_successors(sd, old).has_value());

  varek_types::CmTypes out;
  EXPECT_FALSE(sd.results.frame->try_get(0, 0, 1, out));
  EXPECT_EQ(varek_probe::call_count(), calls);
  EXPECT_EQ(slot.slot_pending_tasks.load(), pending);
  EXPECT_EQ(sd.exec.counter->remaining_for(0, 1, 0, gen), before_b);
  EXPECT_EQ(sd.exec.counter->remaining_for(0, 2, 0, gen), before_c);
}
