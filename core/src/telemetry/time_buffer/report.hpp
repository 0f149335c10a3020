#pragma once
// JSON performance report: node statistics, critical path, scheduling
// overhead, worker utilisation, bottleneck hints and optimisation suggestions.
// Computed from the steady-state frames of a TimeBuffer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/time_buffer/buffer.hpp"

namespace varek_core::telemetry {

struct NodeStats {
  uint64_t invocations = 0;
  double mean_exec_us = 0;
  double p99_exec_us = 0;
  double total_exec_us = 0;
  double pct_of_total = 0;  // share of K workers x total latency
};

// Ordered by name: node hints and equal-total per_node entries come out in
// name order.
using NodeStatsMap = std::map<std::string, NodeStats>;

struct NodeStatsResult {
  NodeStatsMap nodes;
  std::map<uint64_t, double> worker_busy_us;  // without the runtime's own steps
  uint64_t worker_span = 1;                   // K: highest busy worker value + 1
};

struct ReportCriticalPath {
  std::vector<std::string> nodes;
  uint64_t length = 0;
  double total_us = 0;
};

// Over the summary's steady-state frames; `sum_latency_us`: the sum of their totals.
NodeStatsResult compute_node_stats(const TimingSummary& summary, double sum_latency_us);

// Longest path by mean execution time over the edge list; nullopt when the
// list is empty. Nodes on (or behind) a cycle keep their own weight.
std::optional<ReportCriticalPath> compute_critical_path(const ReportEdges& edges, const NodeStatsMap& nodes);

nlohmann::json generate_optimization_suggestions(uint64_t max_node_factor, uint64_t total_tasks_per_frame,
                                                 const std::optional<ReportCriticalPath>& critical_path,
                                                 const std::vector<double>& worker_busy_pct, double overhead_pct);

// The whole report document; nullopt when no steady-state frame remains.
std::optional<nlohmann::json> build_json_report_value(const TimeBuffer& buffer, const ReportEdges& edges,
                                                      uint64_t exclude_frames);
std::optional<nlohmann::json> build_json_report_value(TimingSummary& summary, const ReportEdges& edges);

// Writes the report of `summary` to `path`; every outcome is logged.
void write_json_report(TimingSummary& summary, const ReportEdges& edges, const std::string& path);

// round(v * 10^k) / 10^k, halves away from zero.
double round_k(double v, int k);

}  // namespace varek_core::telemetry
