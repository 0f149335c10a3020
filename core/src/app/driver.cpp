#include "app/driver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <unistd.h>

#include "app/bridge_check.hpp"
#include "app/progress.hpp"
#include "app/record_paths.hpp"
#include "app/shard.hpp"
#include "app/summary_json.hpp"
#include "app/stdout_redirect.hpp"
#include "app/stop_signals.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/stdout_status.hpp"
#include "graph/dot_writer.hpp"
#include "graph/graph.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dump.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/async_recorder.hpp"
#include "telemetry/utils_rdtsc.hpp"

namespace varek_core::app {

static constexpr std::string_view kLogTarget = "varek_core::driver";

namespace {

// VAREK_LOG wins when it parses; otherwise --debug only picks the default level.
logging::Filter log_filter(const Args& args) {
  if (const char* env = std::getenv("VAREK_LOG")) {
    if (auto f = logging::Filter::parse(env)) return *f;
  }
  return logging::Filter::single(args.debug ? logging::Level::Debug : logging::Level::Info);
}

// Colour only on the terminal stream, and never when NO_COLOR is set.
bool log_colour(const Args& args) {
  const char* no_color = std::getenv("NO_COLOR");
  return args.output == "stdout" && !(no_color && *no_color);
}

// Configuration errors: exact text, status 1. Worker, timing and recorder
// threads may be running by now, so leave without running static destructors
// under their feet.
[[noreturn]] void config_exit(const std::string& message) {
  logging::flush();
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string debug_list(const std::vector<CmTypes>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].debug_text();
  }
  out += "]";
  return out;
}

void print_inits(const GraphSpec& spec) {
  logging::flush();
  (void)write_stdout("\n");
  spec.graph.print_graph();
  std::string text = "\nInitialized Objects:\n";
  for (size_t i = 0; i < spec.objects.size(); ++i) text += fmt::format("  {}: {}\n", i, debug_list(spec.objects[i]));
  text += "\n";
  (void)write_stdout(text);
}

GraphSpec load_graph(const Args& args) {
  auto spec = graph_gen::from_json(args.json, args.workers);
  if (!spec) fatalf("Failed to parse graph from JSON file: {}", spec.error());
  return std::move(spec).value();
}

std::set<WorkerRangeSpec> distinct_worker_specs(const Graph& graph) {
  std::set<WorkerRangeSpec> specs;
  for (const Node& n : graph.nodes)
    if (n.use_workers) specs.insert(*n.use_workers);
  if (graph.post_nodes)
    for (const Node& n : *graph.post_nodes)
      if (n.use_workers) specs.insert(*n.use_workers);
  return specs;
}

const char* scheduler_name(uint8_t kind) {
  switch (kind) {
    case 0: return "thread-pool (fifo)";
    case 2: return "custom";
    default: return "thread-pool";
  }
}

// Keeps compilation, assembly and run control on the core reserved for them.
void pin_main_thread(const Scheduler& scheduler) {
  std::optional<uint64_t> core = scheduler.main_core();
  if (!core) return;
  if (*core >= 1024) {
    // A 1024-bit CPU set cannot name it; running unpinned beats failing.
    VLOG_WARN("main core beyond the CPU set, main thread left unpinned", kv("core", *core));
    return;
  }
  if (!pin_current_thread(*core)) {
    VLOG_WARN("failed to pin main thread", kv("core", *core));
    return;
  }
  VLOG_INFO("pinned main thread", kv("core", *core));
}

RuntimeConfig runtime_config(const Args& args, uint64_t receiver_threads) {
  RuntimeConfig c;
  if (args.max_runtime != 0) c.max_runtime = args.max_runtime;
  c.record_frame = args.record_frame;
  c.slots = args.slots;
  c.max_frames = args.max_frames;
  c.system_threads = args.system_threads;
  c.receiver_threads = receiver_threads;
  c.workers = args.workers;
  c.core_offset = args.core_offset;
  c.recv_pool_size = args.recv_pool_size;
  c.spin_wait_park_ns = args.spin_wait_park_ns;
  c.spin_wait_spin_iters = args.spin_wait_spin_iters;
  c.spin_wait_yield_iters = args.spin_wait_yield_iters;
  c.batching_size = args.batching_size;
  c.batching_limit = args.batching_limit;
  c.sched_flush_threshold = args.sched_flush_threshold;
  c.spin_iterations = args.spin_iterations;
  c.slot_priority = args.slot_priority;
  c.coalesce_barriers = args.coalesce_barriers;
  c.inline_continuation = args.inline_continuation;
  c.no_fanout_bulk = args.no_fanout_bulk;
  return c;
}

// A snapshot that cannot be written must not cost the run its other outputs.
void write_final_snapshot(const VarekRt& rt, const std::string& path) {
  auto written = write_snapshot_file(path, StateDumper::dump(rt));
  if (!written) {
    logging::flush();
    std::fputs(fmt::format("state dump to {} failed: {}\n", path, written.error()).c_str(), stderr);
    return;
  }
  VLOG_INFO("runtime state dumped", kv("path", path));
}

void write_records(Scheduler& scheduler, const VarekRt& rt, const std::string& path) {
  scheduler.write_record(path);
  rt.write_runtime_record();
}

// Everything printed has reached standard output (or the --output file,
// which is closed here), or the loss is reported: the message on standard
// error and false.
bool finish_output(const Args& args, StdoutRedirect& redirect) {
  logging::flush();
  redirect.restore();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_stdout_failure(errno);
  const int err = stdout_failure();
  if (err == 0) return true;
  const std::string where =
      args.output == "stdout" ? std::string("standard output") : fmt::format("the output file '{}'", args.output);
  std::fputs(fmt::format("varek: failed to write to {}: {}; output was lost\n", where, std::strerror(err)).c_str(),
             stderr);
  std::fflush(stderr);
  return false;
}


// Fatal "Unable to write file" with the path and the system's reason when
// `path` cannot be created or written; leaves no file behind that was not
// there before.
void check_creatable(const std::string& path) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) fatalf("Unable to write file: '{}': {}", path, std::strerror(errno));
  std::fclose(f);
  if (!existed) ::unlink(path.c_str());
}

// --shard: this instance's share of the job, with {rank} filled into the
// output paths; a shard that cannot be used ends the program with status 2
// before anything else happens.
SummaryContext resolve_sharding(Args& args) {
  SummaryContext ctx;
  ctx.job_frames = args.max_frames;
  ctx.share = args.max_frames;
  if (!args.shard) return ctx;
  auto resolved = resolve_shard(*args.shard, process_env());
  if (auto* err = std::get_if<std::string>(&resolved)) {
    std::fputs(fmt::format("{}: {}\n", kProgramName, *err).c_str(), stderr);
    std::exit(2);
  }
  const ResolvedShard& r = std::get<ResolvedShard>(resolved);
  ctx.shard = r.shard;
  ctx.sharded = true;
  ctx.shard_source = r.source;
  ctx.share = r.shard.share(args.max_frames);
  if (ctx.share == 0) {
    std::fputs(fmt::format("{}: --shard {}/{}: --max-frames {} leaves rank {} no frame; --max-frames must be at "
                           "least the number of instances\n",
                           kProgramName, r.shard.rank, r.shard.size, args.max_frames, r.shard.rank)
                   .c_str(),
               stderr);
    std::exit(2);
  }
  args.output = with_rank(args.output, r.shard.rank);
  for (std::optional<std::string>* p : {&args.timing, &args.report, &args.trace, &args.summary_json, &args.dump_state, &args.dot})
    if (*p) **p = with_rank(**p, r.shard.rank);
  return ctx;
}

}  // namespace

int run(const Args& given) {
  Args args = given;
  const SummaryContext shard_ctx = resolve_sharding(args);

  if (!logging::install(log_filter(args), log_colour(args))) fatal("Unable to install global subscriber");

  StdoutRedirect redirect;
  if (args.output != "stdout") redirect.redirect_to(args.output);

  // A rank that its launcher stops while it is still starting must still
  // write its outputs, or the merge lacks it: the stop is taken from here on
  // and ends the run as soon as it begins.
  if (shard_ctx.sharded) (void)install_stop_signals();

  if (shard_ctx.sharded) {
    VLOG_INFO("running one shard of the job", kv("rank", shard_ctx.shard.rank), kv("size", shard_ctx.shard.size),
              kv("source", shard_ctx.shard_source), kv("frames", shard_ctx.share), kv("job_frames", shard_ctx.job_frames));
  } else if (std::string launcher = launcher_in_env(process_env()); !launcher.empty()) {
    VLOG_WARN("started by a launcher as one of several instances without --shard: each instance runs every frame; "
              "add --shard auto to split them",
              kv("launcher", launcher));
  }

  check_bridge_abi(args.dylib);
  if (::setenv("PLUGIN_LIB", args.dylib.c_str(), 1) != 0) fatal("Failed to set PLUGIN_LIB");

  const uint8_t kind = scheduler_kind(args);

  VLOG_DEBUG("starting graph initialization");
  GraphSpec spec = load_graph(args);
  VLOG_DEBUG("graph initialized");

  if (args.dot) {
    auto written = write_dot_file(*args.dot, spec.graph);
    if (!written) config_exit(fmt::format("Cannot write DOT file '{}': {}\n", *args.dot, written.error()));
    VLOG_INFO("graph written as DOT", kv("path", *args.dot));
  }

  // The printout is written after all the work: a path that cannot take it
  // ends the run before it starts, naming the path and the reason.
  if (args.timing) check_creatable(*args.timing);
  if (args.summary_json) check_creatable(*args.summary_json);

  if (args.inits) print_inits(spec);
  VLOG_DEBUG("objects initialized");

  // Calibrate before any worker exists so the measurement runs undisturbed.
  if (args.use_rdtsc) (void)telemetry::RDTSC_FREQ_GHZ();

  if (args.resolution_strategy != "multi-slot-batch") {
    config_exit(fmt::format("Unknown resolution strategy '{}'. Available: multi-slot-batch\n",
                            args.resolution_strategy));
  }
  VLOG_INFO("Strategy: multi-slot-batch (default)");

  const uint64_t receiver_threads = spec.graph.network_config ? args.receiver_threads : 0;

  std::shared_ptr<AsyncRecorder> recorder;
  if (args.record) recorder = AsyncRecorder::create(args.workers + args.system_threads + receiver_threads, 1000);

  const auto start = std::chrono::steady_clock::now();

  std::optional<WorkerAffinityConfig> affinity;
  if (auto specs = distinct_worker_specs(spec.graph); !specs.empty()) {
    VLOG_INFO("detected unique worker specs", kv("count", specs.size()));
    for (const auto& ws : specs) VLOG_DEBUG("worker spec", kv("ws", ws.display()));
    affinity = WorkerAffinityConfig::from_worker_specs(specs, args.workers);
  }

  SchedulerConfig sc;
  sc.affinity = std::move(affinity);
  sc.epoch = start;
  sc.core_offset = args.core_offset;
  sc.workers = args.workers;
  sc.recorder = recorder;
  sc.system_threads = args.system_threads;
  sc.receiver_threads = receiver_threads;
  sc.record = args.record;
  sc.kind = kind;
  VLOG_DEBUG("creating scheduler", kv("kind", static_cast<int>(kind)), kv("scheduler", scheduler_name(kind)));
  std::shared_ptr<Scheduler> scheduler = create_scheduler(std::move(sc));

  pin_main_thread(*scheduler);

  auto compiled = std::make_shared<GraphCompiled>(compile(
      std::move(spec), [&](const std::optional<WorkerRangeSpec>& ws) { return scheduler->get_affinity_group(ws); }));

  VarekRtBuilder builder;
  builder.config = runtime_config(args, receiver_threads);
  builder.config.shard = shard_ctx.shard;
  builder.config.max_frames = shard_ctx.share;
  builder.scheduler = scheduler;
  builder.compiled = std::move(compiled);
  builder.start = start;
  builder.batch_queue_capacity = args.batch_queue_capacity;
  builder.socket_recv_buf_bytes = args.socket_recv_buf_bytes;
  builder.recorder = recorder;
  builder.timing = args.timing.has_value();
  builder.timing_warm_up = args.exclude_frames;
  builder.use_rdtsc = args.use_rdtsc;
  builder.record = args.record;
  if (args.trace) {
    builder.trace_frames = args.trace_frames;
    builder.trace_first_frame = args.exclude_frames;
  }
  auto built = builder.build();
  if (!built) config_exit(fmt::format("Config error: {}\n", built.error().display()));
  std::shared_ptr<VarekRt> rt = std::move(built).value();

  if (args.dump_state) spawn_state_dump_watcher(rt, *args.dump_state);

  // Started here, after the main thread is pinned, so its thread shares the
  // main core and stays off the workers' cores.
  std::unique_ptr<ProgressReporter> progress;
  if (show_progress(args, ::isatty(STDERR_FILENO) == 1)) {
    progress = std::make_unique<ProgressReporter>(rt, STDERR_FILENO);
    rt->set_run_end_hook([p = progress.get()] { p->stop(); });
  }

  // From here on the first SIGINT or SIGTERM stops the run and the outputs
  // below are still written; a second one ends the process.
  const FdLatch& stop = install_stop_signals();
  rt->set_stop_request(&stop);

  auto ran = rt->run_impl(std::nullopt);
  if (progress) progress->stop();
  if (!ran) config_exit(fmt::format("Runtime error: {}\n", ran.error().display()));

  if (args.dump_state) write_final_snapshot(*rt, *args.dump_state);

  if (args.timing) {
    rt->print_timing_stats(timing_base_name(*args.timing), args.timing, args.exclude_frames);
    if (args.record) write_records(*scheduler, *rt, sched_record_path(args.timing));
  } else if (args.record) {
    write_records(*scheduler, *rt, sched_record_path(std::nullopt));
  }

  // The report stays tied to --timing: a trace alone also runs the timing collector.
  if (args.report && args.timing) rt->write_json_report(*args.report, args.exclude_frames);
  // The report is computed from the timing history: without --timing there is none to write.
  if (args.report && !args.timing) VLOG_WARN("no performance report written: --report needs --timing", kv("path", *args.report));
  if (args.trace) rt->write_trace(*args.trace);
  if (args.summary_json) {
    const std::string err =
        write_summary_json(*args.summary_json, summary_json(rt->run_summary(), rt->frame_latency(), shard_ctx));
    if (err.empty()) {
      VLOG_INFO("run summary written", kv("path", *args.summary_json));
    } else {
      VLOG_ERROR("failed to write run summary", kv("path", *args.summary_json), kv("error", err));
    }
  }

  // A lost output outweighs a stop signal: exit status 1.
  const auto exit_status = [&](bool output_ok) {
    return !output_ok ? 1 : stop.is_set() ? stop_exit_status(stop.reason()) : 0;
  };
  if (stop.is_set()) {
    // A stopped run may have left a task running in a worker, and joining
    // the workers would wait for it: everything the run owes is written, so
    // leave without the teardown.
    const int status = exit_status(finish_output(args, redirect));
    std::fflush(stderr);
    std::_Exit(status);
  }
  rt.reset();
  scheduler.reset();
  recorder.reset();
  return exit_status(finish_output(args, redirect));
}

}  // namespace varek_core::app
