#pragma once
// Engine side of the runtime benchmarks: a fresh runtime per run (one worker,
// one resolution thread) on a graph file's text, and the small statistics
// helpers the benchmarks share.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace varek_bench {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path);
std::string base_name(const std::string& path);
double median(std::vector<double> v);
// Nearest-rank quantile of sorted samples.
double quantile(const std::vector<double>& sorted, double q);

// Loads a graph file's text with one worker; exits the process on failure.
varek_core::GraphSpec load(const std::string& json);

struct EngineRun {
  double secs = 0;
  double p50_us = 0, p99_us = 0;
};

// Whether the runtimes built from here may run frames by a frame program
// (default on, as the program's runtimes do).
void set_frame_program(bool on);

// One fresh runtime running `frames` frames; wall time of run_impl.
EngineRun run_engine_once(const std::string& json, uint64_t frames, uint64_t slots, uint8_t kind, bool inline_cont,
                          bool timing);

struct EngineFigures {
  double mean_us = 0;  // wall time per frame, warm-up excluded
  double fps = 0;
  double p50_us = 0, p99_us = 0;  // frame latency, warm-up included
};

// Runs frames + warmup frames and, separately, warmup frames; the difference
// is the wall time of `frames` frames without start-up and teardown.
EngineFigures run_engine(const std::string& json, uint64_t frames, uint64_t warmup, uint64_t slots, uint8_t kind,
                         bool inline_cont, bool timing = false);

}  // namespace varek_bench
