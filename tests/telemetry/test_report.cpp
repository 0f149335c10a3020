// JSON performance report: full document of a small diamond graph written out
// by hand, critical path rules, overhead interpretation, suggestion rules.

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "telemetry/time_buffer/format.hpp"
#include "telemetry/time_buffer/report.hpp"
#include "timing_fixture.hpp"

namespace {

using namespace timing_fixture;
using nlohmann::json;
using varek_core::telemetry::build_json_report_value;
using varek_core::telemetry::compute_critical_path;
using varek_core::telemetry::generate_optimization_suggestions;
using varek_core::telemetry::NodeStats;
using varek_core::telemetry::NodeStatsMap;
using varek_core::telemetry::ReportCriticalPath;
using varek_core::telemetry::ReportEdges;
using varek_core::telemetry::to_json_text;

// Reads the bytes unchanged for an exact comparison; a file that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// src -> {mid_a, mid_b} -> sink on workers 0 and 1, one warm-up frame and two
// steady-state frames of 100 and 150 µs.
const ReportEdges kDiamond = {
    {"src", {"mid_a", "mid_b"}}, {"mid_a", {"sink"}}, {"mid_b", {"sink"}}, {"sink", {}}};

TimeBuffer diamond_history() {
  // Just the frame length and mid_a vary between the steady-state frames. mid_b stays the longer
  // branch, so the critical path is the same in both.
  auto frame = [](int64_t total_ns, int64_t mid_a_ns) {
    return Frame{0, total_ns,
                 {{"src", 0, 10'000},
                  {"mid_a", 0, mid_a_ns},
                  {"mid_b", 1, 90'000},
                  {"sink", 1, 10'000},
                  {"Preparation", kRt, 2'000}}};
  };
  // Its 5 ms latency and 1 ms src task would dominate the averages, so a report that failed to
  // skip the warm-up frame would differ clearly from the expected text.
  Frame warm_up{0, 5'000'000, {{"src", 0, 1'000'000}}};
  return make_buffer(2, 1, {warm_up, frame(100'000, 20'000), frame(150'000, 30'000)});
}

// Other numbers follow the same way: mid_b takes 180 of 500 µs, 36 %; mean utilization is (28 +
// 80) / 2 = 54 %, 26 points above worker 0; throughput is 1 s / 125 µs = 8000. Preparation counts
// as a node and in the five tasks per frame, but not as busy time of a worker. Nodes are ordered
// by total time, and the tied sink and src appear in name order.
TEST(Report, DiamondDocumentMatchesHandWrittenJson) {
  // Busy: w0 = 70 µs (28 %), w1 = 200 µs (80 %), capacity 2 x 250 µs.
  // Critical path src -> mid_b -> sink = 110 µs of a 125 µs average: 12 %.
  const char* expected = R"({
  "bottleneck_hints": [
    "node 'mid_b' is on the critical path and accounts for 36.0% of total compute time",
    "worker 0 utilization (28.0%) is 26.0% below average — possible load imbalance",
    "critical path accounts for 88.0% of average frame latency — limited parallelism gains from adding workers"
  ],
  "critical_path": {
    "estimated_latency_us": 110.0,
    "length_nodes": 3,
    "max_node_factor": 1,
    "nodes_sample": [
      "src",
      "mid_b",
      "sink"
    ]
  },
  "optimization_suggestions": [],
  "per_node": [
    {
      "factor": 1,
      "invocations": 2,
      "mean_exec_us": 90.0,
      "name": "mid_b",
      "on_critical_path": true,
      "p99_exec_us": 90.0,
      "pct_of_total": 36.0,
      "total_exec_us": 180.0
    },
    {
      "factor": 1,
      "invocations": 2,
      "mean_exec_us": 25.0,
      "name": "mid_a",
      "on_critical_path": false,
      "p99_exec_us": 30.0,
      "pct_of_total": 10.0,
      "total_exec_us": 50.0
    },
    {
      "factor": 1,
      "invocations": 2,
      "mean_exec_us": 10.0,
      "name": "sink",
      "on_critical_path": true,
      "p99_exec_us": 10.0,
      "pct_of_total": 4.0,
      "total_exec_us": 20.0
    },
    {
      "factor": 1,
      "invocations": 2,
      "mean_exec_us": 10.0,
      "name": "src",
      "on_critical_path": true,
      "p99_exec_us": 10.0,
      "pct_of_total": 4.0,
      "total_exec_us": 20.0
    },
    {
      "factor": 1,
      "invocations": 2,
      "mean_exec_us": 2.0,
      "name": "Preparation",
      "on_critical_path": false,
      "p99_exec_us": 2.0,
      "pct_of_total": 0.8,
      "total_exec_us": 4.0
    }
  ],
  "resource_utilization": {
    "worker_busy_pct": [
      28.0,
      80.0
    ]
  },
  "summary": {
    "avg_latency_us": 125.0,
    "p50_latency_us": 150.0,
    "p99_latency_us": 150.0,
    "scheduling_overhead_diagnostic": {
      "critical_path_exec_us": 110.0,
      "interpretation": "12% of latency is scheduling overhead — compute-bound; focus on kernel optimization rather than graph structure",
      "overhead_pct": 12.0,
      "overhead_us": 15.0
    },
    "throughput_frames_per_sec": 8000.0,
    "total_frames": 2,
    "total_tasks_per_frame": 5
  }
})";
  // The process id keeps parallel test processes from overwriting each other's report.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("varek_report_test_" + std::to_string(::getpid()) + ".json");
  // The last argument is the number of leading frames to skip, here the single warm-up frame.
  diamond_history().write_json_report(kDiamond, path.string(), 1);
  EXPECT_EQ(read_file(path), expected);
  std::filesystem::remove(path);
}

// Without edges no path can be computed, so its time counts as 0 and the overhead is 125 - 0 = 125
// µs, or 100 %. The diagnostic text must say that the path is unavailable instead of judging that
// figure.
TEST(Report, WithoutEdgesTheWholeLatencyIsOverhead) {
  const auto doc = build_json_report_value(diamond_history(), {}, 1);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["critical_path"].is_null());
  const json& diag = (*doc)["summary"]["scheduling_overhead_diagnostic"];
  EXPECT_EQ(diag["critical_path_exec_us"], 0.0);
  EXPECT_EQ(diag["overhead_us"], 125.0);
  EXPECT_EQ(diag["overhead_pct"], 100.0);
  EXPECT_EQ(diag["interpretation"], "critical path unavailable — pass graph edges to enable diagnostics");
  for (const json& node : (*doc)["per_node"]) EXPECT_FALSE(node["on_critical_path"].get<bool>());
  // Even 100 % overhead gives no advice here: there is no path to judge, and 5 tasks per frame are
  // far below the 10000 that the batching rule has to exceed.
  EXPECT_EQ((*doc)["optimization_suggestions"], json::array());
}

TEST(Report, NoSteadyStateFrameWritesNothing) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("varek_report_untouched_" + std::to_string(::getpid()) + ".json");
  { std::ofstream(path) << "previous"; }
  // Skipping 3 frames uses up the whole history. The report must then leave an existing file as it
  // was, not truncate it or write an empty document.
  diamond_history().write_json_report(kDiamond, path.string(), 3);
  EXPECT_EQ(read_file(path), "previous");
  std::filesystem::remove(path);

  // A path that cannot be created is logged, not fatal.
  diamond_history().write_json_report(kDiamond, "/nonexistent-dir/r.json", 0);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir/r.json"));
}

TEST(Report, WorkerSpanCountsEveryCoreUpToTheHighestUsed) {
  // Workers pinned to cores 2 and 3 only; one 100 µs frame.
  const TimeBuffer b = make_buffer(1, 0, {{0, 100'000, {{"a", 2, 60'000}, {"b", 3, 20'000}}}});
  const auto doc = build_json_report_value(b, {}, 0);
  ASSERT_TRUE(doc);
  // Cores 0 and 1 ran nothing but still get entries, because the list is indexed by core number
  // and reaches up to core 3.
  EXPECT_EQ((*doc)["resource_utilization"]["worker_busy_pct"], json({0.0, 0.0, 60.0, 20.0}));
  // Node "a" comes first because it has the larger total, 60 against 20 µs. The unused cores count
  // towards capacity, which lowers its share from 30 % to 15 %.
  EXPECT_EQ((*doc)["per_node"][0]["pct_of_total"], 15.0);  // 60 of 4 x 100 µs
  // Max 60, mean 20: cores 0, 1 and 3 lag by more than 10 points.
  EXPECT_EQ((*doc)["bottleneck_hints"],
            json({"worker 0 utilization (0.0%) is 20.0% below average — possible load imbalance",
                  "worker 1 utilization (0.0%) is 20.0% below average — possible load imbalance",
                  "worker 3 utilization (20.0%) is 0.0% below average — possible load imbalance"}));

  // Only the runtime's own steps: a single worker value, capacity 1 x latency.
  const TimeBuffer rt = make_buffer(1, 0, {{0, 100'000, {{"Preparation", kRt, 25'000}}}});
  const auto rt_doc = build_json_report_value(rt, {}, 0);
  // Runtime steps do not count as worker time, so utilization is 0 although the node itself takes
  // 25 of 100 µs, a 25 % share.
  EXPECT_EQ((*rt_doc)["resource_utilization"]["worker_busy_pct"], json({0.0}));
  EXPECT_EQ((*rt_doc)["per_node"][0]["pct_of_total"], 25.0);
}

TEST(Report, FactorsTruncateAndPercentilesUseRoundedIndex) {
  // 'x' runs 3 times over 2 frames: factor 1. Latencies 10 and 30 µs:
  // round(0.5 x 1) = 1, so p50 and p99 are both the larger one.
  const TimeBuffer b = make_buffer(
      1, 0, {{0, 10'000, {{"x", 0, 1'000}, {"x", 0, 1'000}}}, {0, 30'000, {{"x", 0, 4'000}, {"y", 0, 1'000}}}});
  const auto doc = build_json_report_value(b, {}, 0);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["summary"]["p50_latency_us"], 30.0);
  EXPECT_EQ((*doc)["summary"]["p99_latency_us"], 30.0);
  // Each node's factor is truncated before the sum, so y, which ran in one of two frames, adds
  // nothing.
  EXPECT_EQ((*doc)["summary"]["total_tasks_per_frame"], 1u);  // x: 3/2 = 1, y: 1/2 = 0
  // x comes first with 1 + 1 + 4 = 6 µs in total, against 1 µs for y.
  EXPECT_EQ((*doc)["per_node"][0]["name"], "x");
  EXPECT_EQ((*doc)["per_node"][0]["factor"], 1u);
  // x has the sorted samples 1, 1 and 4 µs; round(0.99 x 2) = 2 selects the last one.
  EXPECT_EQ((*doc)["per_node"][0]["p99_exec_us"], 4.0);
}

TEST(Report, LongCriticalPathIsSampled) {
  ReportEdges chain;
  std::vector<Task> tasks;
  const auto name_of = [](int k) {
    std::string n = "n";
    return n += std::to_string(k);
  };
  for (int i = 0; i < 6; ++i) {
    const std::string name = name_of(i);
    // Links n0 to n5 in a row. The last node gets an empty successor list, which ends the chain.
    chain.push_back({name, i < 5 ? std::vector<std::string>{name_of(i + 1)} : std::vector<std::string>{}});
    tasks.push_back({name, 0, 1'000});
  }
  const auto doc = build_json_report_value(make_buffer(1, 0, {{0, 10'000, tasks}}), chain, 0);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["critical_path"]["length_nodes"], 6u);
  // The sample stops after five names and adds one entry for the remaining 6 - 5 = 1 node.
  // length_nodes still gives the full length, so the two must not be taken for the same count.
  EXPECT_EQ((*doc)["critical_path"]["nodes_sample"], json({"n0", "n1", "n2", "n3", "n4", "... (1 more)"}));
}

TEST(CriticalPath, OrderTiesCyclesAndUnknownNames) {
  struct Case {
    const char* name;
    ReportEdges edges;
    // Nodes that appear in `edges` but not here have no samples and weigh 0.
    std::map<std::string, double> mean_us;
    std::vector<std::string> path;
    double total_us;
  };
  // In the tie between two ways both give 1 + 2 + 1 = 4, and x stays because it is listed before
  // y. In the first cycle case a and b wait on each other, so neither passes its time on: b counts
  // 7 alone, not 5 + 7. In the second, d lies behind the cycle and counts 30 alone, not 7 + 30,
  // but that is still the largest value.
  const Case cases[] = {
      {"equal ends: the later entry wins", {{"a", {}}, {"b", {}}}, {{"a", 5}, {"b", 5}}, {"b"}, 5},
      {"no samples: the last entry alone", {{"a", {"b"}}, {"b", {}}, {"c", {}}}, {}, {"c"}, 0},
      {"equal ways: the first found stays",
       {{"s", {"x", "y"}}, {"x", {"t"}}, {"y", {"t"}}, {"t", {}}},
       {{"s", 1}, {"x", 2}, {"y", 2}, {"t", 1}},
       {"s", "x", "t"},
       4},
      {"unknown successor skipped", {{"a", {"zzz", "b"}}, {"b", {}}}, {{"a", 1}, {"b", 2}}, {"a", "b"}, 3},
      {"cycle members keep their own weight",
       {{"a", {"b"}}, {"b", {"a", "d"}}, {"d", {}}, {"c", {}}},
       {{"a", 5}, {"b", 7}, {"d", 3}, {"c", 1}},
       {"b"},
       7},
      {"node behind a cycle has no predecessor",
       {{"a", {"b"}}, {"b", {"a", "d"}}, {"d", {}}},
       {{"a", 5}, {"b", 7}, {"d", 30}},
       {"d"},
       30},
  };
  for (const Case& c : cases) {
    NodeStatsMap nodes;
    // The same mean goes into the three time fields, so the result does not depend on which of
    // them is read.
    for (const auto& [name, mean] : c.mean_us) nodes[name] = NodeStats{1, mean, mean, mean, 0};
    // Returns an optional: a graph with entries gives a path even when no node has samples, while
    // the empty graph checked at the end gives none.
    const std::optional<ReportCriticalPath> p = compute_critical_path(c.edges, nodes);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->nodes, c.path) << c.name;
    // The length is stored apart from the node list, so the two are checked against each other.
    EXPECT_EQ(p->length, c.path.size()) << c.name;
    EXPECT_EQ(p->total_us, c.total_us) << c.name;
  }
  EXPECT_FALSE(compute_critical_path({}, {}));
}

TEST(Report, InterpretationThresholds) {
  // One node on the path: overhead % = (frame - node) / frame.
  struct Case {
    int64_t node_ns;
    const char* start;
  };
  // The cases come in pairs around the limits of 80, 50 and 20 %, and a value exactly on a limit
  // belongs to the higher band. With 20001 ns the overhead is 79.999 %: the text prints 80 %, yet
  // the lower band applies, so the comparison must use the unrounded value.
  const Case cases[] = {
      {20'000, "80% of latency is scheduling overhead — reducing task count via graph coarsening"},
      {20'001, "80% of latency is scheduling overhead — consider coalesce_barriers=True"},  // 79.999 %
      {50'000, "50% of latency is scheduling overhead — consider coalesce_barriers=True"},
      {50'001, "50% of latency is scheduling overhead — mixed profile"},
      {80'000, "20% of latency is scheduling overhead — mixed profile"},
      {80'001, "20% of latency is scheduling overhead — compute-bound"},
  };
  for (const Case& c : cases) {
    // The edge list names the single node without successors, so the path is that node and the
    // rest of the 100 µs frame is overhead.
    const auto doc =
        build_json_report_value(make_buffer(1, 0, {{0, 100'000, {{"n", 0, c.node_ns}}}}), {{"n", {}}}, 0);
    ASSERT_TRUE(doc);
    const std::string text = (*doc)["summary"]["scheduling_overhead_diagnostic"]["interpretation"];
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // wording after the prefix is left open.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.node_ns << ": " << text;
  }
}

// One call of generate_optimization_suggestions and the advice it must give. An empty `path_len`
// means that no critical path is passed, which is different from a path of length 0.
struct RuleCase {
  const char* name;
  uint64_t c;
  uint64_t e;
  std::optional<uint64_t> path_len;
  std::vector<double> busy;
  double x;
  std::vector<std::string> knobs;  // knob=suggested_value, in order
};

// Builds a path with just a length and placeholder node names; the suggestion tests do not set its
// time.
ReportCriticalPath path_of(uint64_t len) {
  ReportCriticalPath p;
  p.nodes.assign(len, "n");
  p.length = len;
  return p;
}

TEST(Suggestions, RuleConditionsAndBoundaries) {
  // Most cases sit next to a twin with one input on the limit, to show that the limits themselves
  // do not fire: x of 60.5 coarsens but 60.0 does not. Suggested values scale with c: coarsening
  // gives 64 / 8 = 8 and 128 / 8 = 16, raising the factor doubles c but not below 8 (3 gives 8, 5
  // gives 10), and the idle-worker rule gives 9 / 4 = 2. Several rules can fire for one input, so
  // a case that misses its own rule may still list coalesce_barriers.
  const RuleCase cases[] = {
      {"coarsen wide nodes", 64, 100, 5, {90}, 60.5, {"tile_size=8", "coalesce_barriers=true"}},
      {"coarsen needs x above 60", 64, 100, 5, {90}, 60.0, {"coalesce_barriers=true"}},
      {"coarsen needs a path", 64, 100, std::nullopt, {90}, 70, {"coalesce_barriers=true"}},
      {"restructure sequential graph", 15, 201, 51, {90}, 61, {"graph_structure=null", "coalesce_barriers=true"}},
      {"restructure needs e above 200", 15, 200, 51, {90}, 61, {"coalesce_barriers=true"}},
      {"restructure needs a long path", 4, 201, 50, {90}, 61, {}},
      {"raise factor, small c", 3, 10, 4, {90}, 30, {"factor=8"}},
      {"raise factor, doubled c", 5, 10, 4, {90}, 30, {"factor=10"}},
      {"raise factor needs path over 3", 3, 10, 3, {90}, 30, {}},
      {"raise factor needs x below 60", 3, 10, 4, {90}, 60, {}},
      {"raise factor needs x above 20", 3, 10, 4, {90}, 20, {}},
      {"coalesce needs x above 40", 8, 10, std::nullopt, {}, 40, {}},
      {"batching without a path", 0, 10'001, std::nullopt, {}, 41, {"batching_size=64"}},
      {"batching needs e above 10000", 0, 10'000, std::nullopt, {}, 41, {}},
      {"idle workers", 9, 10, 11, {10, 49.9}, 59, {"coalesce_barriers=true", "tile_size=2"}},
      {"idle workers needs peak below 50", 9, 10, 11, {10, 50}, 59, {"coalesce_barriers=true"}},
      {"idle workers needs utilisation", 9, 10, 11, {}, 30, {}},
      {"rule order", 128, 20'000, 60, {90}, 70, {"tile_size=16", "coalesce_barriers=true", "batching_size=64"}},
  };
  for (const RuleCase& c : cases) {
    // The explicit optional is needed because a plain path and nullopt have no common type for the
    // conditional operator.
    const std::optional<ReportCriticalPath> p =
        c.path_len ? std::optional<ReportCriticalPath>(path_of(*c.path_len)) : std::nullopt;
    const json out = generate_optimization_suggestions(c.c, c.e, p, c.busy, c.x);
    std::vector<std::string> knobs;
    // dump() writes a value as JSON text, so numbers, true and null can be compared in one form. A
    // null value means that the knob comes without a concrete setting, as for graph_structure.
    for (const json& s : out) knobs.push_back(s["knob"].get<std::string>() + "=" + s["suggested_value"].dump());
    // Compares the list in order, so a changed rule order fails as well as a missing or extra
    // rule.
    EXPECT_EQ(knobs, c.knobs) << c.name;
  }
}

TEST(Suggestions, TextsAndFields) {
  // Coarsening comes first when several rules fire, so index 0 selects it. 64 / 8 = 8 appears as
  // the new tile_size and as the claimed cut in overhead.
  const json coarsen = generate_optimization_suggestions(64, 4096, path_of(12), {90}, 95)[0];
  EXPECT_EQ(to_json_text(coarsen), R"({
  "action": "In your graph builder, reduce the per-node factor from 64 to ~8 by increasing tile_size from 1 to 8.",
  "category": "graph_topology",
  "confidence": "high",
  "description": "Critical path has 12 nodes; highest-factor critical-path node has factor 64 (4096 total tasks/frame). Graph coarsening will cut scheduling overhead by ~8x.",
  "estimated_speedup": "4–8x",
  "knob": "tile_size",
  "priority": 1,
  "suggested_value": 8
})");

  // With c = 2 the graph has nothing to coarsen, while 300 exceeds 200 and the path of 80 exceeds
  // 50, so the restructuring advice leads. 72.6 is printed rounded as 73 %.
  const json sequential = generate_optimization_suggestions(2, 300, path_of(80), {90}, 72.6)[0];
  EXPECT_EQ(sequential["description"].get<std::string>().rfind(
                "Critical path has 80 nodes with max per-node factor 2 (73% overhead). The graph is too "
                "sequential",
                0),
            0u);
  EXPECT_EQ(sequential["estimated_speedup"], "3–10x");

  // 33.4 lies between the limits of 20 and 60 and the path of 5 is longer than 3, so the rule for
  // raising the factor applies. It suggests 2 x 6 = 12 and prints the overhead as 33 %.
  const json factor = generate_optimization_suggestions(6, 50, path_of(5), {90}, 33.4)[0];
  EXPECT_EQ(factor["description"],
            "Overhead is 33% (mixed profile) with only 6 tasks per CP node. The graph may be over-coarsened: too "
            "few parallel tasks per node to keep all workers busy. Increasing factor to ~12 exposes more parallel "
            "work per node.");
  EXPECT_EQ(factor["action"],
            "Double the factor on critical-path nodes to ~12 (currently 6). If your graph builder uses a tile_size "
            "or group_size to compute factor, halve that parameter. If you set factor directly in graph.node(), "
            "increase it to ~12. Then re-benchmark.");
  EXPECT_EQ(factor["priority"], 2u);
  EXPECT_EQ(factor["confidence"], "medium");

  // An x of 10 is too low for the rules that react to overhead, which leaves the idle-worker rule.
  // It looks at the busiest worker, 31.6 %, below the limit of 50 and printed as 32 %; the other
  // worker's 12.4 % does not appear.
  const json idle = generate_optimization_suggestions(9, 50, path_of(20), {12.4, 31.6}, 10).back();
  EXPECT_EQ(idle["description"].get<std::string>().rfind(
                "Peak worker utilization is only 32% — workers are mostly idle because the critical path "
                "serialises execution. ",
                0),
            0u);
  EXPECT_EQ(idle["action"].get<std::string>().rfind(
                "Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = max_node_factor / "
                "4). ",
                0),
            0u);
  EXPECT_EQ(idle["category"], "parallelism");
  // The priority belongs to the kind of advice, not to its place in the list: this entry has 4
  // even when no other suggestion comes before it.
  EXPECT_EQ(idle["priority"], 4u);
}

}  // namespace
