#pragma once
// The command line of varek-core: one field per long option.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/run_defaults.hpp"

namespace varek_core::app {

inline constexpr const char* kProgramName = "varek-core";
inline constexpr const char* kProgramVersion = "1.2.0";
inline constexpr const char* kProgramDescription =
    "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines";

struct Args {
  std::string json;
  std::string dylib;
  uint64_t workers = defaults::kWorkers;
  uint64_t core_offset = defaults::kCoreOffset;
  uint64_t system_threads = defaults::kSystemThreads;
  uint64_t receiver_threads = 1;
  uint64_t max_runtime = 0;  // seconds, 0 = no limit
  std::string output = "stdout";
  bool fifo = false;
  bool custom = false;
  bool inits = false;
  bool debug = false;
  uint64_t slots = defaults::kSlots;
  uint64_t max_frames = defaults::kMaxFrames;
  std::optional<std::string> timing;
  std::optional<std::string> dump_state;
  bool record = false;
  std::optional<uint64_t> record_frame;
  bool use_rdtsc = false;
  uint64_t batching_size = defaults::kBatchingSize;
  uint64_t batching_limit = defaults::kBatchingLimitUs;  // microseconds
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  uint64_t exclude_frames = 0;
  std::optional<std::string> report;
  uint64_t batch_queue_capacity = defaults::kBatchQueueCapacity;
  uint32_t spin_iterations = defaults::kSpinIterations;
  uint64_t sched_flush_threshold = defaults::kSchedFlushThreshold;
  uint64_t socket_recv_buf_bytes = defaults::kSocketRecvBufBytes;
  uint64_t recv_pool_size = defaults::kRecvPoolSize;
  uint32_t spin_wait_spin_iters = defaults::kSpinWaitSpinIters;
  uint32_t spin_wait_yield_iters = defaults::kSpinWaitYieldIters;
  uint64_t spin_wait_park_ns = defaults::kSpinWaitParkNs;
  std::string resolution_strategy = "multi-slot-batch";
  std::optional<std::string> dot;  // the loaded graph as Graphviz DOT
  bool progress = false;           // force the live progress line on ...
  bool no_progress = false;        // ... or off (wins over --progress)
  std::optional<std::string> trace;
  uint64_t trace_frames = 1000;
  // "K/N" or "auto": this instance runs rank K's share of the job's frames.
  std::optional<std::string> shard;
  std::optional<std::string> summary_json;  // the run summary as JSON
};

// Either the parsed options or the exit status of a call the parser already
// answered (help, version, or a command-line error with its message).
using ParseOutcome = std::variant<Args, int>;

// argv[0] is the program name, as in main().
ParseOutcome parse_args(int argc, const char* const* argv);
ParseOutcome parse_args(const std::vector<std::string>& argv);

// 0: thread pool in FIFO order, 1: thread pool, 2: custom priority scheduler.
// --fifo wins over --custom.
uint8_t scheduler_kind(const Args& args);

// Whether the live progress line is drawn: --no-progress wins over
// --progress; with neither, only when standard error is a terminal and
// --output is stdout.
bool show_progress(const Args& args, bool stderr_is_terminal);

}  // namespace varek_core::app
