/*
 * Turns the steady-state frames of a TimingSummary into a JSON document and writes it to a file.
 * The writer asks build_json_report_value for the document; that settles the summary, derives node
 * and worker figures, passes the nodes' mean times to the critical path search, and uses the
 * results for hints and suggestions. Times come in as nanoseconds and go out as microseconds.
 * Figures are rounded as they enter the document, so the thresholds compare unrounded values. When
 * no steady-state frame remains there is no document, and the output file is not opened.
 */
#include "telemetry/time_buffer/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "telemetry/time_buffer/format.hpp"

namespace varek_core::telemetry {

static constexpr std::string_view kLogTarget = "varek_core::time_buffer::report";

namespace {

double max_ignoring_nan(const std::vector<double>& xs) {
  // An empty list, or one of NaNs alone, returns this minus infinity, so callers must pass at
  // least one number or check first.
  double m = -std::numeric_limits<double>::infinity();
  for (double x : xs) {
    if (!std::isnan(x)) m = std::max(m, x);
  }
  return m;
}

// suggested_value is a JSON value rather than a number because the rules pass a count, a boolean
// or null, depending on the knob.
nlohmann::json suggestion(uint64_t priority, const char* category, std::string description, std::string action,
                          const char* knob, nlohmann::json suggested_value, std::string speedup,
                          const char* confidence) {
  return nlohmann::json{{"priority", priority},
                        {"category", category},
                        {"description", std::move(description)},
                        {"action", std::move(action)},
                        {"knob", knob},
                        {"suggested_value", std::move(suggested_value)},
                        {"estimated_speedup", std::move(speedup)},
                        {"confidence", confidence}};
}

}  // namespace

// NaN and infinity pass through, so a caller that sorts by the result has to test for them.
double round_k(double v, int k) {
  const double scale = std::pow(10.0, k);
  return std::round(v * scale) / scale;
}

// 0-based rank of sorted[min(n-1, round(q * (n-1)))] among n > 0 samples.
static uint64_t percentile_rank(uint64_t n, double q) {
  // n - 1 is unsigned and would wrap for n = 0, so callers leave before that. For n = 100 and q =
  // 0.99 the product is 98.01 and the rank 98; for n = 4 and q = 0.5 it is 1.5, which rounds up to
  // rank 2.
  const auto idx = static_cast<uint64_t>(std::round(q * static_cast<double>(n - 1)));
  return std::min(n - 1, idx);
}

// Sums stay exact integers until this conversion, so rounding errors do not pile up from sample to
// sample.
static double ns_to_us(u128 ns) { return static_cast<double>(ns) / 1000.0; }

// Works in two passes: the first adds up busy time per worker to find how many workers the
// capacity covers, the second needs that capacity for each node's share. The runtime's own steps
// are left out of worker busy time, but a task with samples gets a node entry whichever worker ran
// it.
NodeStatsResult compute_node_stats(const TimingSummary& summary, double sum_latency_us) {
  NodeStatsResult r;
  std::map<uint64_t, u128> busy_ns;
  for (const std::optional<TaskFigures>& t : summary.tasks()) {
    if (!t) continue;
    for (const WorkerShare& w : t->workers)
      if (w.worker != kRuntimeWorker) busy_ns[w.worker] += w.total;
  }
  for (const auto& [worker, ns] : busy_ns) r.worker_busy_us[worker] = ns_to_us(ns);
  // The map is ordered, so its last key is the highest busy worker. If only workers 0 and 3 were
  // busy the span is 4, and 1 and 2 count as idle capacity. With no busy worker the span is 1, so
  // per-worker lists built from it are never empty.
  r.worker_span = r.worker_busy_us.empty() ? 1 : r.worker_busy_us.rbegin()->first + 1;
  // Worker values are core ids, so the capacity spans every core up to the
  // highest one used.
  const double capacity = static_cast<double>(r.worker_span) * sum_latency_us;
  for (uint32_t id = 0; id < summary.tasks().size(); ++id) {
    const std::optional<TaskFigures>& t = summary.tasks()[id];
    // An id can lack figures or have figures without samples; skipping both protects the division
    // by m and the rank lookup below.
    if (!t || t->spread.n == 0) continue;
    const uint64_t m = t->spread.n;
    NodeStats s;
    s.invocations = m;
    s.total_exec_us = ns_to_us(t->spread.sum);
    s.mean_exec_us = s.total_exec_us / static_cast<double>(m);
    // Dividing the key by 100 gives microseconds: key 1234 reads as 12.34.
    s.p99_exec_us = static_cast<double>(t->keys.at_rank(percentile_rank(m, 0.99))) / 100.0;
    // With a span of 4 and 500 us of summed latency the capacity is 2000 us, so a node with 300 us
    // in total gets 15%. Zero capacity yields 0 instead of a division by zero.
    s.pct_of_total = capacity > 0 ? s.total_exec_us / capacity * 100.0 : 0.0;
    r.nodes.emplace(std::string(summary.name(id)), s);
  }
  return r;
}

// Numbers the list entries, puts them in topological order and relaxes distances in that order, so
// a node's distance is final before its successors read it. The time taken grows with nodes plus
// edges, apart from the name lookups.
std::optional<ReportCriticalPath> compute_critical_path(const ReportEdges& edges, const NodeStatsMap& nodes) {
  if (edges.empty()) return std::nullopt;
  const size_t v = edges.size();
  // The keys are views of the strings in edges, which must stay unchanged while this map is in
  // use.
  std::unordered_map<std::string_view, size_t> number;
  for (size_t i = 0; i < v; ++i) number[edges[i].first] = i;  // a repeated name keeps its last number

  std::vector<std::vector<size_t>> succ(v);
  std::vector<uint64_t> indeg(v, 0);
  for (size_t i = 0; i < v; ++i) {
    for (const std::string& s : edges[i].second) {
      auto it = number.find(s);
      // A successor without an entry of its own in the list has no number, so the edge to it is
      // dropped.
      if (it == number.end()) continue;
      // A successor listed twice is stored twice and counted twice, which keeps the countdown
      // below consistent.
      succ[i].push_back(it->second);
      ++indeg[it->second];
    }
  }

  // Kahn's order; nodes on or behind a cycle never enter it.
  std::vector<size_t> order;
  std::deque<size_t> queue;
  for (size_t i = 0; i < v; ++i) {
    if (indeg[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const size_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (size_t s : succ[u]) {
      // A node is queued once, when its last incoming edge has been used up.
      if (--indeg[s] == 0) queue.push_back(s);
    }
  }

  std::vector<double> weight(v, 0.0);
  for (size_t i = 0; i < v; ++i) {
    auto it = nodes.find(edges[i].first);
    // A listed node without timing keeps weight 0: it can sit inside the path and add to its
    // length, but adds no time.
    if (it != nodes.end()) weight[i] = it->second.mean_exec_us;
  }
  // Each node starts as a path of its own, so the longest path may begin anywhere.
  std::vector<double> dist = weight;
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> pred(v, kNone);
  for (size_t u : order) {
    for (size_t s : succ[u]) {
      // Strict: among equally long ways the first one found stays.
      if (dist[s] < dist[u] + weight[s]) {
        // With weights A 5, B 3 and C 4 and edges A to C and B to C, C first gets 9 through A; the
        // 7 through B does not replace it. A predecessor whose distance is 0 never passes the
        // strict test, so untimed nodes do not lead a path.
        dist[s] = dist[u] + weight[s];
        pred[s] = u;
      }
    }
  }

  // The early return for an empty list guarantees that index 0 exists.
  size_t last = 0;
  for (size_t i = 1; i < v; ++i) {
    if (dist[i] >= dist[last]) last = i;  // ties: the highest number wins
  }
  ReportCriticalPath path;
  // Predecessors are recorded only from nodes in the topological order, so this walk cannot loop.
  // It collects names from end to start, hence the reversal.
  for (size_t i = last; i != kNone; i = pred[i]) path.nodes.push_back(edges[i].first);
  std::reverse(path.nodes.begin(), path.nodes.end());
  path.length = path.nodes.size();
  path.total_us = dist[last];
  return path;
}

// Each rule that matches adds an entry, so one report can hold several. The rules stand in
// ascending priority number, and the output keeps that order without sorting; a new rule should be
// placed accordingly.
nlohmann::json generate_optimization_suggestions(uint64_t max_node_factor, uint64_t total_tasks_per_frame,
                                                 const std::optional<ReportCriticalPath>& critical_path,
                                                 const std::vector<double>& worker_busy_pct, double overhead_pct) {
  const double x = overhead_pct;
  const uint64_t c = max_node_factor;
  const uint64_t e = total_tasks_per_frame;
  const bool p = critical_path.has_value();
  const uint64_t len = p ? critical_path->length : 0;
  nlohmann::json out = nlohmann::json::array();

  // For a factor of 64 this proposes tile_size 8 and quotes a gain of 4 to 8 times. The lower
  // bound of 64 keeps c / 16 at 4 or more under integer division.
  if (x > 60 && c >= 64 && p) {
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes; highest-factor critical-path node has factor {} ({} total "
                    "tasks/frame). Graph coarsening will cut scheduling overhead by ~{}x.",
                    len, c, e, c / 8),
        fmt::format("In your graph builder, reduce the per-node factor from {} to ~{} by increasing tile_size "
                    "from 1 to {}.",
                    c, c / 8, c / 8),
        "tile_size", c / 8, fmt::format("{}\u2013{}x", c / 16, c / 8), "high"));
  }
  // Cannot fire together with the rule above, since that needs a factor of at least 64 and this
  // one at most 15. The suggested value is null because the advice is a change of graph structure,
  // not a setting.
  if (x > 60 && p && c <= 15 && e > 200 && len > 50) {
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes with max per-node factor {} ({:.0f}% overhead). The graph is too "
                    "sequential: the critical path is long but each node does little parallel work. Restructure "
                    "so each node covers one parallel work unit with a large factor (e.g. one node per "
                    "diagonal, factor = cells_in_diagonal).",
                    len, c, x),
        "Rewrite your graph builder to create one node per parallel work unit with factor = "
        "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in 0..2N-1), one node per "
        "diagonal with factor = min(d+1, N, 2N-1-d), then apply coarsening as shown in AGENT.md \u00a7 Graph "
        "Coarsening Recipe. Do NOT simply change tile_size \u2014 the graph loop structure itself needs to change.",
        "graph_structure", nullptr, "3\u201310x", "high"));
  }
  if (p && x > 20 && x < 60 && c >= 1 && c <= 7 && len > 3) {
    // Factors 1 to 4 give 8, 5 gives 10 and 7 gives 14, so the proposal is always above the
    // current factor.
    const uint64_t s = 2 * c >= 10 ? 2 * c : 8;
    out.push_back(suggestion(
        2, "graph_topology",
        fmt::format("Overhead is {:.0f}% (mixed profile) with only {} tasks per CP node. The graph may be "
                    "over-coarsened: too few parallel tasks per node to keep all workers busy. Increasing factor "
                    "to ~{} exposes more parallel work per node.",
                    x, c, s),
        fmt::format("Double the factor on critical-path nodes to ~{} (currently {}). If your graph builder uses a "
                    "tile_size or group_size to compute factor, halve that parameter. If you set factor directly "
                    "in graph.node(), increase it to ~{}. Then re-benchmark.",
                    s, c, s),
        "factor", s, "1.2\u20132x", "medium"));
  }
  // No separate path check is needed: the report builder passes a factor of 0 when there is no
  // critical path.
  if (x > 40 && c >= 8) {
    out.push_back(suggestion(2, "runtime_flags",
                             fmt::format("Barrier fan-out overhead is likely significant with max critical-path "
                                         "factor {}. coalesce_barriers groups simultaneous completions into bulk "
                                         "tasks.",
                                         c),
                             "Set coalesce_barriers=True in graph.run()", "coalesce_barriers", true, "1.2\u20132x",
                             "medium"));
  }
  // Can fire without graph edges. No path time is subtracted then, so the overhead is 100% for any
  // mean latency above zero.
  if (x > 40 && e > 10000) {
    out.push_back(suggestion(3, "runtime_flags",
                             fmt::format("{} tasks/frame creates high scheduler-submission pressure. Larger "
                                         "batching_size amortizes per-batch overhead.",
                                         e),
                             "Try batching_size=64 (or 16, 256) in graph.run()", "batching_size", 64,
                             "1.1\u20131.5x", "medium"));
  }
  // An empty list would give a maximum of minus infinity, which would pass the test for less than
  // 50% utilization.
  if (!worker_busy_pct.empty()) {
    const double u = max_ignoring_nan(worker_busy_pct);
    // The lower bound of 9 keeps the suggested c / 4 at 2 or more.
    if (c >= 9 && x < 60 && p && u < 50 && len > 10) {
      out.push_back(suggestion(
          4, "parallelism",
          fmt::format("Peak worker utilization is only {:.0f}% \u2014 workers are mostly idle because the critical "
                      "path serialises execution. The runtime's workers are pool threads that consume graph "
                      "tasks, so parallel work has to come from the graph itself. Starting threads inside a task "
                      "(for instance a thread pool inside a kernel function) is not the fix and will not compile: "
                      "kernel code is held to thread-safety constraints that forbid it.",
                      u),
          "Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = max_node_factor / 4). "
          "Do not add a thread pool or threads inside kernel functions.",
          "tile_size", c / 4, "1.5\u20133x", "medium"));
    }
  }
  return out;
}

std::optional<nlohmann::json> build_json_report_value(const TimeBuffer& buffer, const ReportEdges& edges,
                                                      uint64_t exclude_frames) {
  // The other overload takes a mutable summary, so this one builds a temporary from the const
  // buffer.
  TimingSummary summary = buffer.summarize(exclude_frames);
  return build_json_report_value(summary, edges);
}

std::optional<nlohmann::json> build_json_report_value(TimingSummary& timing, const ReportEdges& edges) {
  TimingSummary& summary_in = timing;
  // Both readers of a summary, this function and stats_text, settle it before taking any figure
  // from it; keep new reads below this line.
  summary_in.settle();
  // The steady-state frames: those after the excluded warm-up frames.
  const uint64_t n = summary_in.steady_count();
  // Beyond this point n is at least 1, which the means, the percentile ranks and the per-frame
  // counts rely on.
  if (n == 0) return std::nullopt;

  // Frame latency: mean, median and 99th percentile; throughput counts frames per second of
  // summed latency. Sums are exact; a percentile is the printed value of the sample at its rank.
  const double sum_l = ns_to_us(summary_in.steady_totals().sum);
  const double avg = sum_l / static_cast<double>(n);
  const KeyCounts& lat = summary_in.steady_latency_keys();
  const double p50 = static_cast<double>(lat.at_rank(percentile_rank(n, 0.5))) / 100.0;
  const double p99 = static_cast<double>(lat.at_rank(percentile_rank(n, 0.99))) / 100.0;
  // 200 frames with 50,000 us of summed latency give 200 / 0.05 = 4000 frames per second. Frames
  // that overlap in time do not raise the figure, because their latencies are added up.
  const double throughput = sum_l > 0 ? static_cast<double>(n) / (sum_l / 1e6) : 0.0;

  // Execution statistics per node, and the longest path through the edges by mean execution time.
  const NodeStatsResult ns = compute_node_stats(summary_in, sum_l);
  const std::optional<ReportCriticalPath> cp = compute_critical_path(edges, ns.nodes);
  // Without a path the set is empty, so every membership test below fails and max_factor stays 0.
  const std::set<std::string> cp_set = cp ? std::set<std::string>(cp->nodes.begin(), cp->nodes.end())
                                          : std::set<std::string>{};

  // Tasks run per frame, and the largest per-frame task count among the critical-path nodes.
  uint64_t tasks_per_frame = 0;
  uint64_t max_factor = 0;
  for (const auto& [name, s] : ns.nodes) {
    // Integer division drops the remainder: 250 invocations over 100 frames count as 2, and a node
    // that runs in fewer than all frames, once each, counts as 0.
    tasks_per_frame += s.invocations / n;
    if (cp_set.count(name) != 0) max_factor = std::max(max_factor, s.invocations / n);
  }

  // Busy share of the summed latency for each worker value 0 .. K-1.
  std::vector<double> busy_pct(ns.worker_span, 0.0);
  for (uint64_t w = 0; w < ns.worker_span; ++w) {
    auto it = ns.worker_busy_us.find(w);
    // The map holds only workers that did something; gaps below the highest one are reported as
    // 0%.
    const double busy = it == ns.worker_busy_us.end() ? 0.0 : it->second;
    busy_pct[w] = sum_l > 0 ? busy / sum_l * 100.0 : 0.0;
  }

  // Hints: critical-path nodes above 20% of the compute, workers more than 10 points below the
  // busiest one, and a critical path above 80% of the mean latency.
  nlohmann::json hints = nlohmann::json::array();
  for (const auto& [name, s] : ns.nodes) {
    // The share is of all workers' capacity, so with 4 workers a node must fill more than 0.8 of
    // one worker's time to exceed 20%.
    if (cp_set.count(name) != 0 && s.pct_of_total > 20) {
      hints.push_back(fmt::format("node '{}' is on the critical path and accounts for {:.1f}% of total compute time",
                                  name, s.pct_of_total));
    }
  }
  const double max_busy = max_ignoring_nan(busy_pct);
  double mean_busy = 0;
  for (double b : busy_pct) mean_busy += b;
  // The list has worker_span entries, at least one, so the divisor is never zero.
  mean_busy /= static_cast<double>(busy_pct.size());
  for (uint64_t w = 0; w < busy_pct.size(); ++w) {
    if (max_busy - busy_pct[w] > 10) {
      hints.push_back(fmt::format("worker {} utilization ({:.1f}%) is {:.1f}% below average \u2014 possible load "
                                  "imbalance",
                                  w, busy_pct[w], mean_busy - busy_pct[w]));
    }
  }
  if (avg > 0 && cp && cp->total_us / avg > 0.8) {
    hints.push_back(fmt::format("critical path accounts for {:.1f}% of average frame latency \u2014 limited "
                                "parallelism gains from adding workers",
                                cp->total_us / avg * 100.0));
  }

  // Scheduling overhead: the part of the mean latency the critical path does not account for.
  const double cp_us = cp ? cp->total_us : 0.0;
  // Path time is built from mean execution times and can exceed the mean latency, hence the clamp
  // at 0. A mean latency of 200 us with a 150 us path leaves 50 us, or 25%, which is the mixed
  // profile below.
  const double overhead = std::max(avg - cp_us, 0.0);
  const double x = avg > 0 ? overhead / avg * 100.0 : 0.0;
  std::string interpretation;
  // Has to be tested first: without a path the whole latency counts as overhead, and the next
  // branch would present that as a scheduling problem.
  if (!cp) {
    interpretation = "critical path unavailable \u2014 pass graph edges to enable diagnostics";
  } else if (x >= 80) {
    interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead \u2014 reducing task count via graph coarsening will have high "
        "impact; try larger tile_size or group_size in your graph builder, or enable coalesce_barriers=True",
        x);
  } else if (x >= 50) {
    interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead \u2014 consider coalesce_barriers=True, batching_size tuning, "
        "or inline_continuation=True",
        x);
  } else if (x < 20) {
    interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead \u2014 compute-bound; focus on kernel optimization rather than "
        "graph structure",
        x);
  } else {
    // What remains is 20% up to, but not including, 50%.
    interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead \u2014 mixed profile; try both kernel optimization and "
        "scheduling knobs",
        x);
  }

  // Knob suggestions from the widest critical-path node, the task count, the path, the worker
  // utilisation and the overhead.
  nlohmann::json suggestions = generate_optimization_suggestions(max_factor, tasks_per_frame, cp, busy_pct, x);

  // The document; per_node entries by total execution time, largest first (equal totals in
  // name order).
  struct Row {
    double sort_key;
    nlohmann::json obj;
  };
  std::vector<Row> rows;
  for (const auto& [name, s] : ns.nodes) {
    const double total = round_k(s.total_exec_us, 2);
    // A NaN key would break the strict ordering std::stable_sort requires, so a total that is not
    // finite sorts as 0; the object still carries the total itself.
    rows.push_back(Row{std::isfinite(total) ? total : 0.0,
                       nlohmann::json{{"name", name},
                                      {"factor", s.invocations / n},
                                      {"invocations", s.invocations},
                                      {"mean_exec_us", round_k(s.mean_exec_us, 2)},
                                      {"p99_exec_us", round_k(s.p99_exec_us, 2)},
                                      {"total_exec_us", total},
                                      {"pct_of_total", round_k(s.pct_of_total, 1)},
                                      {"on_critical_path", cp_set.count(name) != 0}}});
  }
  // Stability keeps the map's name order among equal keys. Keys are rounded, so 10.001 and 10.004
  // count as equal.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.sort_key > b.sort_key; });
  nlohmann::json per_node = nlohmann::json::array();
  for (Row& r : rows) per_node.push_back(std::move(r.obj));

  nlohmann::json busy_json = nlohmann::json::array();
  for (double b : busy_pct) busy_json.push_back(round_k(b, 1));

  // Stays null in the document when no edges were given.
  nlohmann::json cp_json = nullptr;
  if (cp) {
    nlohmann::json sample = nlohmann::json::array();
    // A path of 8 nodes is shown as its first five names and "... (3 more)", which bounds the
    // report's size for long paths.
    for (size_t i = 0; i < cp->nodes.size() && i < 5; ++i) sample.push_back(cp->nodes[i]);
    if (cp->length > 5) sample.push_back(fmt::format("... ({} more)", cp->length - 5));
    cp_json = nlohmann::json{{"length_nodes", cp->length},
                             {"max_node_factor", max_factor},
                             {"estimated_latency_us", round_k(cp->total_us, 2)},
                             {"nodes_sample", std::move(sample)}};
  }

  nlohmann::json summary{
      {"total_frames", n},
      {"avg_latency_us", round_k(avg, 2)},
      {"p50_latency_us", round_k(p50, 2)},
      {"p99_latency_us", round_k(p99, 2)},
      {"throughput_frames_per_sec", round_k(throughput, 1)},
      {"total_tasks_per_frame", tasks_per_frame},
      {"scheduling_overhead_diagnostic",
       nlohmann::json{{"critical_path_exec_us", round_k(cp_us, 2)},
                      {"overhead_us", round_k(overhead, 2)},
                      {"overhead_pct", round_k(x, 1)},
                      {"interpretation", std::move(interpretation)}}}};

  return nlohmann::json{{"bottleneck_hints", std::move(hints)},
                        {"critical_path", std::move(cp_json)},
                        {"optimization_suggestions", std::move(suggestions)},
                        {"per_node", std::move(per_node)},
                        {"resource_utilization", nlohmann::json{{"worker_busy_pct", std::move(busy_json)}}},
                        {"summary", std::move(summary)}};
}

void TimeBuffer::write_json_report(const ReportEdges& edges, const std::string& path, uint64_t exclude_frames) const {
  TimingSummary summary = summarize(exclude_frames);
  // The qualifier is required: inside the member function the member's own name hides the free
  // function.
  telemetry::write_json_report(summary, edges, path);
}

void write_json_report(TimingSummary& summary, const ReportEdges& edges, const std::string& path) {
  const std::optional<nlohmann::json> doc = build_json_report_value(summary, edges);
  if (!doc) {
    VLOG_WARN("no frames to report after exclusion");
    return;
  }
  // The text is complete before the file is opened, because opening with "wb" empties an existing
  // file; a report without frames leaves the old one alone.
  const std::string text = to_json_text(*doc);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    VLOG_ERROR("failed to create report file", kv("path", path), kv("error", std::strerror(errno)));
    return;
  }
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved now because fclose can overwrite errno.
  const int write_errno = errno;
  // fclose writes out what is still buffered, so its failure can mean lost data and counts as a
  // failed report.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    // If the write went through, the failure came from fclose and errno is current; otherwise the
    // saved value holds the reason. Failures here are logged and the program carries on, unlike in
    // write_stats_text.
    VLOG_ERROR("failed to write JSON report", kv("error", std::strerror(wrote ? errno : write_errno)));
    return;
  }
  VLOG_INFO("report written", kv("path", path));
}

}  // namespace varek_core::telemetry
