/*
 * Turns the command line into an Args value or an exit status, and derives the scheduler number
 * and the progress-line decision from the parsed options. parse_args binds the fields of a local
 * Args to CLI11 options, lets the parser write into them in place, and returns the filled object.
 * Options with a value are registered through value_opt, which adds an old spelling where there is
 * one and, for unsigned fields, a check on the raw text before it is converted. Registration and
 * the help formatter both build names with option_names, so the two must keep producing the same
 * text.
 */
#include "app/args.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>

namespace varek_core::app {

namespace {

// The unsigned type behind an option's field, if it has one.
template <class T>
struct unsigned_field : std::is_unsigned<T> {
  using type = T;
};
// Looks through the optional, so an option such as --record-frame is checked against the limits of
// the number inside it rather than skipped as a non-integer.
template <class T>
struct unsigned_field<std::optional<T>> : std::is_unsigned<T> {
  using type = T;
};

// The parser reads counts with strtoull: it wraps "-1" into a huge count and
// saturates a value beyond 64 bits at the largest one. Refuse both, in the
// option's own terms, before the parser converts the text.
template <class T>
std::string unsigned_value_error(const std::string& v) {
  // strtoull skips leading white space before it reads a sign, so the search for '-' must do the
  // same, or " -1" would pass as a huge count. The cast matters because isspace is undefined for
  // negative char values.
  size_t i = 0;
  while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  if (i < v.size() && v[i] == '-') return "'" + v + "' is negative; a non-negative number is required";
  // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE from an
  // earlier call would make a valid number look too large.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (end == v.c_str()) return {};  // not a number at all: the parser's own error
  // The two tests cover different widths. For a 64-bit field no result can exceed the maximum, so
  // only ERANGE reveals an overflow. For a 32-bit field such as --spin-iterations, 4294967296
  // converts without an error and is caught by the comparison with 4294967295.
  if (errno == ERANGE || n > std::numeric_limits<T>::max())
    return "'" + v + "' is too large; the largest accepted value is " +
           std::to_string(std::numeric_limits<T>::max());
  // An empty string means the value is accepted, as CLI11 expects of a validator. Text after the
  // digits, as in "12abc", also gets here, since only the start of the number is examined; judging
  // the rest is left to the parser.
  return {};
}

// Does nothing for strings and other fields that are not unsigned, so value_opt can call it for
// every type. The validator's empty description keeps additional text out of the option's help.
template <class T>
void check_unsigned(CLI::Option* o) {
  if constexpr (unsigned_field<T>::value) {
    o->check(CLI::Validator([](std::string& v) { return unsigned_value_error<typename unsigned_field<T>::type>(v); },
                            ""));
  }
}

// Old spellings of options, accepted as further names of the current option
// (so they behave, and fail, exactly like it) and left out of the help.
constexpr std::pair<std::string_view, std::string_view> kOldSpellings[] = {
    {"--max-frames", "--max-streams"},
    {"--record-frame", "--record-stream"},
    {"--exclude-frames", "--exclude-streams"},
};

// The names an option is registered under: its own, then its old spelling.
std::string option_names(std::string_view name) {
  // CLI11 takes several names for one option as a comma-separated list: "--max-frames" becomes
  // "--max-frames,--max-streams", while "--slots" is returned unchanged.
  for (auto [current, old] : kOldSpellings) {
    if (name == current) return std::string(current) + "," + std::string(old);
  }
  return std::string(name);
}

// Lists each option in the help under its current name only.
class HelpWithoutOldSpellings : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // The base class joins all names of an option with commas. The result is compared as a whole
    // with what option_names registered, so an option that gets a further name elsewhere would no
    // longer match and would show its old spelling in the help.
    std::string names = CLI::Formatter::make_option_name(opt, is_positional);
    for (const auto& spelling : kOldSpellings) {
      if (names == option_names(spelling.first)) return std::string(spelling.first);
    }
    return names;
  }
};

// Registers a long option with a value; `help` may be empty.
template <class T>
CLI::Option* value_opt(CLI::App& app, std::string_view name, T& field, const char* value_name,
                       std::string_view help = {}, bool show_default = true) {
  // CLI11 keeps a reference to the field and writes to it during parsing, so the field must
  // outlive the parse call.
  CLI::Option* o = app.add_option(option_names(name), field, std::string(help));
  o->type_name(value_name);
  // Takes the field's present value as the default shown in the help, which is why this happens
  // before parsing, while the field still holds its initializer from Args. Callers pass false for
  // the required paths and for optional fields, which have no default worth showing.
  if (show_default) o->capture_default_str();
  check_unsigned<T>(o);
  return o;
}

}  // namespace

ParseOutcome parse_args(int argc, const char* const* argv) {
  // Declared before the parser because the options refer to its fields. An option that is not
  // given leaves its field at the initializer.
  Args a;
  CLI::App app(kProgramDescription, kProgramName);
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  app.formatter(std::make_shared<HelpWithoutOldSpellings>());

  value_opt(app, "--json", a.json, "FILE", {}, false)->required();
  value_opt(app, "--dylib", a.dylib, "FILE", {}, false)->required();
  value_opt(app, "--workers", a.workers, "CORES");
  value_opt(app, "--core-offset", a.core_offset, "CORE_OFFSET");
  value_opt(app, "--system-threads", a.system_threads, "SYSTEM_THREADS",
            "Number of threads for resolution operation");
  value_opt(app, "--receiver-threads", a.receiver_threads, "RECEIVER_THREADS",
            "Number of threads for resolution operation");
  value_opt(app, "--max-runtime", a.max_runtime, "MAX_RUNTIME");
  value_opt(app, "--output", a.output, "FILE");
  app.add_flag("--fifo", a.fifo, "Enable fifo scheduler");
  app.add_flag("--custom", a.custom, "Enable custom lock-free priority scheduler");
  app.add_flag("--inits", a.inits, "Print Initializations to stdout");
  app.add_flag("--debug", a.debug, "Enable Debug Printing");
  value_opt(app, "--slots", a.slots, "SLOTS", "Concurrent in-flight frames");
  value_opt(app, "--max-frames", a.max_frames, "MAX_FRAMES", "Total frames to process");
  value_opt(app, "--timing", a.timing, "FILE", {}, false);
  value_opt(app, "--dump-state", a.dump_state, "FILE",
            "Write a runtime state snapshot (JSON) to FILE at shutdown; on Unix, SIGUSR1 additionally writes "
            "numbered snapshots (FILE.1, FILE.2, ...) while the run is live \xe2\x80\x94 useful for diagnosing "
            "wedged runs",
            false);
  app.add_flag("--record", a.record, "Enable scheduler recording");
  value_opt(app, "--record-frame", a.record_frame, "FRAME_ID", "Record only a specific frame (memory optimization)",
            false);
  app.add_flag("--use-rdtsc", a.use_rdtsc, "Use rdtsc for timing");
  value_opt(app, "--batching-size", a.batching_size, "BATCHING_SIZE",
            "Number of completed tasks to batch before processing");
  value_opt(app, "--batching-limit", a.batching_limit, "BATCHING_LIMIT",
            "Maximum time to wait for batch in microseconds");
  app.add_flag("--slot-priority", a.slot_priority,
               "Enable slot-priority processing (process slots sequentially with automatic round-robin for better "
               "cache locality)");
  app.add_flag("--coalesce-barriers", a.coalesce_barriers,
               "Coalesce barrier fan-outs into bulk tasks (min(N, workers) tasks instead of N). Only enable for "
               "fine-grained workloads where per-task compute << spawn overhead (e.g. wavefront). Disabled by "
               "default to avoid serialising coarse-grained tasks (MIMO, PageRank).");
  app.add_flag("--inline-continuation", a.inline_continuation,
               "Reserve one ready successor for inline execution on the completing worker thread instead of "
               "spawning via the scheduler. Eliminates scheduler round-trip for chain-dominant graphs (factor=1 "
               "chains). Disabled by default; must NOT enable for coarse-grained workloads (MIMO) where "
               "serialising a successor increases latency.");
  app.add_flag("--no-fanout-bulk", a.no_fanout_bulk,
               "Disable 1:1 fanout-bulk dispatch (Upgrade 5). Produces bit-identical output to the per-cell path. "
               "Use for correctness verification.");
  value_opt(app, "--exclude-frames", a.exclude_frames, "EXCLUDE_FRAMES",
            "Number of initial frames to exclude from timing statistics (for steady-state measurement)");
  value_opt(app, "--report", a.report, "FILE", "Write JSON performance report to FILE", false);
  value_opt(app, "--batch-queue-capacity", a.batch_queue_capacity, "N",
            "Capacity of the lock-free task-completion ring-buffer");
  value_opt(app, "--spin-iterations", a.spin_iterations, "N",
            "Spin iterations before blocking recv in resolution threads");
  value_opt(app, "--sched-flush-threshold", a.sched_flush_threshold, "N",
            "Flush accumulated successors to workers every N items during batch processing");
  value_opt(app, "--socket-recv-buf-bytes", a.socket_recv_buf_bytes, "BYTES",
            "UDP socket kernel receive buffer size in bytes");
  value_opt(app, "--recv-pool-size", a.recv_pool_size, "N",
            "Pre-allocated packet buffer pool size per receiver thread");
  value_opt(app, "--spin-wait-spin-iters", a.spin_wait_spin_iters, "N",
            "Busy-spin iterations of the result spin-wait before it switches to yielding the processor");
  value_opt(app, "--spin-wait-yield-iters", a.spin_wait_yield_iters, "N",
            "Yield iterations of the result spin-wait before it switches to timed parking");
  value_opt(app, "--spin-wait-park-ns", a.spin_wait_park_ns, "NS",
            "Duration of one timed park of the result spin-wait, in nanoseconds");
  value_opt(app, "--resolution-strategy", a.resolution_strategy, "STRATEGY",
            "Resolution strategy to use. Available: multi-slot-batch");
  value_opt(app, "--dot", a.dot, "FILE",
            "Write the loaded graph as Graphviz DOT to FILE, then run as usual", false);
  app.add_flag("--progress", a.progress,
               "Always draw the live progress line on stderr (by default only when stderr is a terminal and "
               "--output is stdout)");
  app.add_flag("--no-progress", a.no_progress, "Never draw the live progress line (wins over --progress)");
  value_opt(app, "--trace", a.trace, "FILE",
            "Write a timeline of the run (Chrome Trace Event JSON, for Perfetto or chrome://tracing) to FILE",
            false);
  value_opt(app, "--trace-frames", a.trace_frames, "N",
            "Frames the timeline covers: the first N after --exclude-frames");

  // Only the text is stored at this point; parsing does not look into the K/N form or resolve
  // auto.
  value_opt(app, "--shard", a.shard, "K/N|auto",
            "Run rank K of N instances sharing one frame stream: the frames f with f mod N = K (frame numbers "
            "stay the job's). auto reads the rank and size set by mpirun, srun or a PMI launcher. Output paths "
            "may contain {rank}",
            false);
  value_opt(app, "--summary-json", a.summary_json, "FILE",
            "Write the run summary (counts, rates, frame-latency histogram, drops, shard) as JSON to FILE, "
            "for scripts/merge_runs.py",
            false);

  std::vector<std::string> args;
  // Index 0, the program name, is left out. For "varek-core --workers 4" the vector becomes {"4",
  // "--workers"}, and the parser takes its arguments from the back.
  for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);  // the parser takes them last-first
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every real command-line error exits 2.
    int status = app.exit(e);
    // CLI11 has a separate nonzero code for each kind of error; they are folded into one status
    // here so callers need not know them. The process is not ended: the caller receives the number
    // in place of Args.
    return status == 0 ? 0 : 2;
  }
  return a;
}

// The pointers borrow from the strings in argv, which stay alive for the whole call. No
// terminating null pointer is added, because the other overload relies on the count alone. Element
// 0 is skipped as the program name here too.
ParseOutcome parse_args(const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  ptrs.reserve(argv.size());
  for (const auto& s : argv) ptrs.push_back(s.c_str());
  return parse_args(static_cast<int>(ptrs.size()), ptrs.data());
}

uint8_t scheduler_kind(const Args& args) {
  // The order of the tests settles the case where both flags are set: the result is 0.
  if (args.fifo) return 0;
  if (args.custom) return 2;
  return 1;
}

bool show_progress(const Args& args, bool stderr_is_terminal) {
  if (args.no_progress) return false;
  if (args.progress) return true;
  // The comparison is with the literal word, which is also the default of the field; a path such
  // as "./stdout" counts as a file and turns the automatic line off.
  return stderr_is_terminal && args.output == "stdout";
}

}  // namespace varek_core::app
