/*
 * Turns a run's counters and latency histogram into a JSON document and saves such a document as
 * indented text. Building does no file I/O, and writing takes any document and hands file errors
 * back as text instead of ending the process.
 */
#include "app/summary_json.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace varek_core::app {

nlohmann::json summary_json(const RunSummary& run, const telemetry::LatencyHistogram& latency,
                            const SummaryContext& ctx) {
  using telemetry::LatencyHistogram;
  const double secs = static_cast<double>(run.elapsed_ns) / 1e9;
  // Zero elapsed time gives a rate of 0.0, as a division would yield infinity or NaN, which JSON
  // cannot hold. 300 frames in 1500000000 ns give 300 / 1.5 = 200.
  const auto per_s = [&](uint64_t n) { return secs > 0 ? static_cast<double>(n) / secs : 0.0; };

  // Only the buckets that hold samples, each by its upper edge: a merge adds
  // the counts of equal edges and reads percentiles exactly as one run would.
  nlohmann::json buckets = nlohmann::json::array();
  // Summed from the same reads that fill the list, so it equals the total of the listed samples.
  uint64_t count = 0;
  for (size_t b = 0; b < LatencyHistogram::kBuckets; ++b) {
    const uint64_t n = latency.bucket_count(b);
    if (n == 0) continue;
    count += n;
    buckets.push_back({LatencyHistogram::upper_edge(b), n});
  }

  nlohmann::json doc;
  doc["format"] = "varek-run-summary";
  doc["version"] = 1;
  doc["rank"] = ctx.shard.rank;
  doc["size"] = ctx.shard.size;
  doc["sharded"] = ctx.sharded;
  if (ctx.sharded) doc["shard_source"] = ctx.shard_source;
  doc["job_frames"] = ctx.job_frames;
  doc["share"] = ctx.share;
  doc["frames"] = run.frames;
  // An unset optional becomes 0, so the key is always present.
  doc["incomplete"] = run.incomplete.value_or(0);
  doc["tasks"] = run.tasks;
  doc["elapsed_ns"] = run.elapsed_ns;
  doc["start_unix_ns"] = run.start_unix_ns;
  doc["end_unix_ns"] = run.end_unix_ns;
  doc["frames_per_s"] = per_s(run.frames);
  doc["tasks_per_s"] = per_s(run.tasks);
  doc["p50_ns"] = latency.percentile_ns(0.5);
  doc["p99_ns"] = latency.percentile_ns(0.99);
  doc["max_ns"] = latency.max_ns();
  doc["network"] = run.network;
  doc["dropped_frames"] = run.dropped_frames;
  doc["dropped_packets"] = run.dropped_packets;
  doc["other_shard_frames"] = run.other_shard_frames;
  doc["other_shard_packets"] = run.other_shard_packets;
  doc["latency_histogram"] = {
      {"scheme", "log-linear: 16 sub-buckets per power of two of ns"},
      {"count", count},
      {"sum_ns", latency.sum_ns()},
      {"max_ns", latency.max_ns()},
      {"buckets", std::move(buckets)},  // [upper edge in ns, samples], ascending
  };
  return doc;
}

std::string write_summary_json(const std::string& path, const nlohmann::json& doc) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return std::strerror(errno);
  out << doc.dump(2) << '\n';
  // Text may still sit in the stream's buffer; flushing makes a failed write visible to the check
  // below, before the destructor would swallow it.
  out.flush();
  if (!out) return std::strerror(errno);
  return {};
}

}  // namespace varek_core::app
