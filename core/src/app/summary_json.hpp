#pragma once
// --summary-json: the run summary of one instance as JSON, with the
// frame-latency histogram's buckets so that several instances' summaries can
// be merged into one (scripts/merge_runs.py).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/frame_shard.hpp"
#include "runtime/varek_rt.hpp"
#include "telemetry/latency_histogram.hpp"

namespace varek_core::app {

struct SummaryContext {
  FrameShard shard;
  bool sharded = false;     // --shard was given
  std::string shard_source; // "--shard" or the launcher read by --shard auto
  uint64_t job_frames = 0;  // --max-frames: the frames of the whole job
  uint64_t share = 0;       // the frames this instance was to run
};

nlohmann::json summary_json(const RunSummary& run, const telemetry::LatencyHistogram& latency,
                            const SummaryContext& ctx);

// Writes the document to `path` (created or truncated); the error text on failure.
std::string write_summary_json(const std::string& path, const nlohmann::json& doc);

}  // namespace varek_core::app
