// VarekRt: run control (threads, the two waiting regimes, post nodes) and
// the report calls made after the run.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/fatal.hpp"
#include "common/fd_latch.hpp"
#include "common/log.hpp"
#include "common/thread_affinity.hpp"
#include "graph/func_reg.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/execute.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/resolution.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/async_recorder.hpp"
#include "telemetry/chrome_trace.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::run_control";

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Unit;

void pin_resolution_thread(uint64_t thread_id, uint64_t core, uint64_t slot) {
  // An unusable core is warned about here rather than fatal: the thread
  // still runs, unpinned.
  const bool ok = core < kMaxCoreId && pin_current_thread(core);
  if (ok) {
    VLOG_DEBUG("resolution thread pinned", kv("thread_id", thread_id), kv("core", core), kv("slot", slot));
  } else {
    VLOG_WARN("failed to pin resolution thread", kv("thread_id", thread_id), kv("core", core));
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

// Runs the post nodes one after another and waits for every instance's result.
void run_post_nodes(SharedData& sd) {
  const auto& post = sd.graph().post_nodes;
  if (!post) return;
  const uint64_t p_slot = sd.post_slot();
  for (const Node& node : *post) {
    std::vector<NodeInfo> tasks;
    std::vector<std::optional<std::vector<CmTypes>>> prepared;
    std::vector<std::optional<NodeFn>> overrides;
    const std::optional<NodeFn> fn = func_reg::lookup(node.function);
    for (uint64_t j = 0; j < node.factor; ++j) {
      std::vector<CmTypes> args;
      for (const Arg& a : node.args) {
        if (a.condition) continue;
        collect_arg_result(sd, a, 0, j, 0, p_slot, 0, args);
      }
      NodeInfo t;
      t.slot = p_slot;
      t.index = j;
      t.count = 1;
      t.pred_index = 0;
      t.gen = 0;
      t.node = node.id;
      t.is_post = true;
      tasks.push_back(t);
      prepared.emplace_back(std::move(args));
      overrides.push_back(fn);
    }
    send_to_scheduler(sd, tasks, prepared, overrides);
    VDEBUG_PRINT("Added post node: {}", node.name);
    const LockFreeResultMap& results = *sd.results.post;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      uint64_t filled = 0;
      for (uint64_t j = 0; j < node.factor; ++j) filled += results.is_filled(0, node.id, j) ? 1 : 0;
      if (filled >= node.factor) break;
    }
  }
}

// What the run did, from counters it keeps anyway (the frame-latency
// histogram, not per-task timing). `incomplete`: a run stopped before its
// frames were done, with the frames that held a slot and did not finish.
RunSummary summarize(const SharedData& sd, std::chrono::steady_clock::duration took,
                     std::optional<uint64_t> incomplete, int64_t start_unix_ns) {
  RunSummary r;
  r.frames = sd.telemetry.frames_completed.load(std::memory_order_acquire);
  r.incomplete = incomplete;
  r.elapsed_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  r.tasks = r.frames * (sd.cache.pending_tasks_per_frame + sd.cache.total_cond_tasks_per_frame);
  r.start_unix_ns = start_unix_ns;
  r.end_unix_ns = start_unix_ns + static_cast<int64_t>(r.elapsed_ns);
  r.network = sd.has_network();
  if (r.network) {
    r.dropped_frames = sd.network.dropped_frames.load(std::memory_order_acquire);
    r.dropped_packets = dropped_packets(sd);
    r.other_shard_frames = sd.network.other_shard_frames.load(std::memory_order_acquire);
    r.other_shard_packets = sd.network.other_shard_packets.load(std::memory_order_acquire);
  }
  return r;
}

// One line at the end of every run: what it did and how fast.
void log_run_summary(const SharedData& sd, const RunSummary& r) {
  const double secs = static_cast<double>(r.elapsed_ns) / 1e9;
  const auto per_s = [&](uint64_t n) { return secs > 0 ? static_cast<uint64_t>(static_cast<double>(n) / secs) : 0; };
  const telemetry::LatencyHistogram& lat = sd.telemetry.frame_latency;
  std::vector<logging::Field> f;
  f.push_back(logging::kv("frames", r.frames));
  if (r.incomplete) f.push_back(logging::kv("incomplete", *r.incomplete));
  f.push_back(logging::kv("elapsed_ms", r.elapsed_ns / 1'000'000));
  f.push_back(logging::kv("frames_per_s", per_s(r.frames)));
  f.push_back(logging::kv("tasks_per_s", per_s(r.tasks)));
  f.push_back(logging::kv("p50_ns", lat.percentile_ns(0.5)));
  f.push_back(logging::kv("p99_ns", lat.percentile_ns(0.99)));
  f.push_back(logging::kv("max_ns", lat.max_ns()));
  if (r.network) {
    f.push_back(logging::kv("dropped_frames", r.dropped_frames));
    f.push_back(logging::kv("dropped_packets", r.dropped_packets));
  }
  if (sd.config.shard.sharded()) {
    f.push_back(logging::kv("shard", fmt::format("{}/{}", sd.config.shard.rank, sd.config.shard.size)));
    if (r.network) {
      f.push_back(logging::kv("other_shard_frames", r.other_shard_frames));
      f.push_back(logging::kv("other_shard_packets", r.other_shard_packets));
    }
  }
  if (logging::enabled(logging::Level::Info, kLogTarget)) logging::emit(logging::Level::Info, kLogTarget, "run summary", f);
  if (r.network) {
    // From the arrival of a frame's last datagram to its completion, and the
    // packets that never came (filled in as None by the timeout).
    const telemetry::LatencyHistogram& last = sd.telemetry.last_packet_latency;
    VLOG_INFO_NUMS("network summary", {"last_packet_p50_ns", last.percentile_ns(0.5)},
                   {"last_packet_p99_ns", last.percentile_ns(0.99)}, {"last_packet_max_ns", last.max_ns()},
                   {"missing_packets", sd.network.missing_packets.load(std::memory_order_acquire)},
                   {"cut_short_packets", cut_short_packets(sd)});
  }
}

// The frames holding a slot (Active or Buffering), lowest first.
std::vector<uint64_t> frames_in_flight(const SharedData& sd) {
  std::vector<uint64_t> frames;
  for (const auto& [frame, slot] : sd.slot_data.table.copy_for_outside_reader().second) frames.push_back(frame);
  std::sort(frames.begin(), frames.end());
  return frames;
}

// "SIGINT" for a signal number, else the number.
std::string signal_name(int sig) {
  if (sig > 0)
    if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return std::to_string(sig);
}

// Waits until one of `latches` is set or `timeout` passes (absent: no limit).
void wait_for_any(std::initializer_list<const FdLatch*> latches, std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[4];
  nfds_t n = 0;
  for (const FdLatch* l : latches) {
    if (!l || n == std::size(fds)) continue;
    if (l->is_set()) return;
    fds[n++] = pollfd{l->fd(), POLLIN, 0};
  }
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      ms = static_cast<int>(std::min<int64_t>(left.count(), 1'000'000));
    }
    const int r = ::poll(fds, n, ms);
    if (r > 0) return;
    if (r == 0 && timeout) continue;  // re-checks the deadline (poll may wake early)
    if (r < 0 && errno != EINTR) {
      // No wait is possible: fall back to a short sleep so the caller's loop still polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
  }
}

// A stopped run (time limit, predicate or stop request) lets the frames it
// started finish, for at most kStopDrainBound: no frame gets a slot from
// here on, the resolution threads keep completing the frames that hold one.
constexpr std::chrono::milliseconds kStopDrainBound{1000};

void drain_frames_in_flight(SharedData& sd) {
  sd.slot_data.no_new_frames.store(true, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainBound;
  while (!frames_in_flight(sd).empty() && !sd.all_frames_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Says what the stop cut short: frames abandoned in their slots, packets of
// frames that would have started later.
void log_cut_short(const SharedData& sd, const std::vector<uint64_t>& frames) {
  if (!frames.empty()) {
    std::string list;
    for (size_t k = 0; k < frames.size(); ++k) {
      if (k) list += ',';
      list += std::to_string(frames[k]);
    }
    VLOG_WARN("frames in flight abandoned at the stop", kv("incomplete", frames.size()), kv("frames", list),
              kv("bound_ms", kStopDrainBound.count()));
  }
  if (sd.has_network()) {
    if (const uint64_t refused = sd.network.packets_after_stop.load(std::memory_order_acquire))
      VLOG_INFO("packets of frames after the stop not admitted", kv("packets", refused));
  }
}

}  // namespace

VarekRt::VarekRt(std::shared_ptr<SharedData> shared) : shared_(std::move(shared)) {}

VarekRt::~VarekRt() {
  if (!shared_) return;
  // Queued jobs and the node executor reach the state through the gate;
  // close it and wait for the jobs already inside before the state goes.
  shared_->shutdown.store(true, std::memory_order_release);
  shared_->completions.wake.notify_all();
  if (shared_->gate) shared_->gate->close_and_wait();
}

varek_types::Result<Unit, RuntimeError> VarekRt::run_impl(std::optional<StopPredicate> stop) {
  SharedData& sd = *shared_;
  const RuntimeConfig& cfg = sd.config;
  telemetry::TimeBufferManager* tm = sd.telemetry.timing.get();
  if (tm)
    for (uint64_t i = 0; i < cfg.system_threads; ++i) tm->start_slot_processing(cfg.slots + i);

  bool receivers = false;
  if (sd.has_network()) {
    auto r = start_receivers(sd);
    if (!r.ok()) return Err{RuntimeError{r.error()}};
    receivers = true;
  } else {
    VLOG_DEBUG("No network_config present - skipping network receiver setup");
  }

  // Set by the last resolution thread to return: the joining regime waits
  // for it and for a stop request at once.
  struct ThreadsEnded {
    std::atomic<uint64_t> running;
    FdLatch latch;
  };
  auto ended = std::make_shared<ThreadsEnded>();
  ended->running.store(cfg.system_threads);
  if (cfg.system_threads == 0) ended->latch.set(1);

  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < cfg.system_threads; ++i) {
    const uint64_t core = cfg.core_offset + i;
    const uint64_t slot = cfg.slots + i;
    std::shared_ptr<SharedData> hold = shared_;
    try {
      threads.emplace_back([hold, ended, i, core, slot] {
        const std::string name = fmt::format("resolution-{}", i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        THIS_THREAD = ThreadRole{ThreadKind::Resolution, kNotAWorker, core, slot};
        if (hold->telemetry.recorder && hold->telemetry.recorder->producer_count() > i)
          set_worker_recorder(hold->telemetry.recorder, i);
        pin_resolution_thread(i, core, slot);
        resolution(*hold, i, core);
        clear_worker_recorder();
        if (ended->running.fetch_sub(1, std::memory_order_acq_rel) == 1) ended->latch.set(1);
      });
    } catch (const std::system_error& e) {
      for (auto& t : threads) t.detach();
      return Err{RuntimeError{e.what()}};
    }
  }
  VDEBUG_PRINT("{} Resolution threads spawned", threads.size());

  const auto wait_start = std::chrono::steady_clock::now();
  const int64_t start_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  VLOG_DEBUG("Max runtime check started");
  const FdLatch* stop_request = stop_request_;
  // Present once the run is stopped before its frames are done.
  std::optional<uint64_t> incomplete;
  const auto stop_requested = [&] {
    if (!stop_request || !stop_request->is_set()) return false;
    VLOG_WARN("stop requested: no new frame starts, the frames in flight may finish",
              kv("signal", signal_name(stop_request->reason())), kv("bound_ms", kStopDrainBound.count()));
    return true;
  };
  if (!stop && !cfg.max_runtime) {
    // Joining regime: the resolution threads return by themselves once the
    // frames are done; a stop request ends the wait first.
    bool stopped = false;
    while (!ended->latch.is_set() && !(stopped = stop_requested())) wait_for_any({&ended->latch, stop_request}, std::nullopt);
    if (stopped && !sd.all_frames_done()) {
      drain_frames_in_flight(sd);
      sd.shutdown.store(true, std::memory_order_release);
      sd.completions.wake.notify_all();
      VLOG_INFO("Shutdown flag set - signaling resolution threads to exit");
      join_all(threads);
      // Read after the shutdown, when no frame completes any more: a frame
      // that finished after the drain's last look is counted, not listed.
      const std::vector<uint64_t> still = frames_in_flight(sd);
      log_cut_short(sd, still);
      incomplete = still.size();
    } else {
      join_all(threads);
    }
  } else {
    // A short poll: the run stops when its time is up (not up to one long
    // poll later), and a run whose frames are all done does not sit idle. A
    // stop request ends the wait at once.
    const auto interval = cfg.poll_interval.value_or(std::chrono::milliseconds(10));
    // Without a predicate nothing needs polling: the resolution threads end
    // once the frames are done, so the wait is for them, a stop request or
    // the time limit, with no wake-up in between (an idle run costs nothing).
    const bool wait_for_end = !stop && !cfg.poll_interval && cfg.system_threads > 0;
    const auto next_wait = [&]() -> std::optional<std::chrono::milliseconds> {
      if (!wait_for_end) return interval;
      if (!cfg.max_runtime) return std::nullopt;
      const auto left = std::chrono::seconds(*cfg.max_runtime) - (std::chrono::steady_clock::now() - wait_start);
      return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
    };
    const FdLatch* threads_ended = wait_for_end ? &ended->latch : nullptr;
    wait_for_any({stop_request, threads_ended}, next_wait());
    bool early = true;
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - wait_start;
      if (stop_requested()) break;
      if (cfg.max_runtime && elapsed >= std::chrono::seconds(*cfg.max_runtime)) {
        VLOG_INFO("Max runtime reached, exiting");
        break;
      }
      const uint64_t done = sd.telemetry.frames_completed.load(std::memory_order_acquire);
      if (done >= cfg.max_frames) {
        VLOG_INFO("All frames completed, exiting");
        early = false;
        break;
      }
      if (threads_ended && threads_ended->is_set()) break;  // they ended without the frames: nothing more runs
      if (stop) {
        RunProgress p;
        p.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        p.frames_completed = done;
        p.max_frames = cfg.max_frames;
        p.active_slots = static_cast<uint64_t>(__builtin_popcountll(sd.slot_data.active_mask.load()));
        if ((*stop)(p)) {
          VLOG_INFO("run_until predicate satisfied, exiting");
          break;
        }
      }
      wait_for_any({stop_request, threads_ended}, next_wait());
    }
    if (early) drain_frames_in_flight(sd);
    sd.shutdown.store(true, std::memory_order_release);
    sd.completions.wake.notify_all();
    VLOG_INFO("Shutdown flag set - signaling resolution threads to exit");
    VLOG_DEBUG("Processing possible post-nodes");
    run_post_nodes(sd);
    join_all(threads);
    if (early) {
      const std::vector<uint64_t> still = frames_in_flight(sd);
      log_cut_short(sd, still);
      incomplete = still.size();
    }
  }
  if (run_end_hook_) run_end_hook_();

  if (receivers) {
    sd.shutdown.store(true, std::memory_order_release);
    sd.completions.wake.notify_all();
    stop_receivers(sd);
  }
  if (tm) {
    for (uint64_t i = 0; i < cfg.system_threads; ++i) {
      auto r = tm->finish_slot_processing(cfg.slots + i);
      (void)r;
    }
  }
  summary_ = summarize(sd, std::chrono::steady_clock::now() - wait_start, incomplete, start_unix_ns);
  log_run_summary(sd, summary_);
  return Unit{};
}

const telemetry::LatencyHistogram& VarekRt::frame_latency() const { return shared_->telemetry.frame_latency; }

// The histogram is atomics throughout: a read during the run sees each bucket
// whole, and buckets only grow, so the percentile scan always reaches its rank.
LiveCounters VarekRt::live_counters() const {
  const SharedData& sd = *shared_;
  LiveCounters c;
  c.frames_completed = sd.telemetry.frames_completed.load(std::memory_order_relaxed);
  c.max_frames = sd.config.max_frames;
  c.max_runtime = sd.config.max_runtime;
  c.p99_ns = sd.telemetry.frame_latency.percentile_ns(0.99);
  c.network = sd.has_network();
  if (c.network) c.dropped_frames = sd.network.dropped_frames.load(std::memory_order_relaxed);
  return c;
}

void VarekRt::write_runtime_record() const {
  if (shared_->telemetry.recorder) {
    VLOG_DEBUG("async_recorder records already written via scheduler");
  } else {
    VLOG_DEBUG("recorder not enabled");
  }
}

void VarekRt::print_timing_stats(std::string_view title, const std::optional<std::string>& path,
                                 uint64_t exclude) const {
  if (telemetry::TimeBufferManager* tm = shared_->telemetry.timing.get()) tm->print_stats(title, path, exclude);
}

void VarekRt::write_json_report(const std::string& path, uint64_t exclude) const {
  telemetry::TimeBufferManager* tm = shared_->telemetry.timing.get();
  if (!tm) return;
  const Graph& g = shared_->graph();
  telemetry::ReportEdges edges;
  for (const Node& n : g.nodes) {
    std::vector<std::string> succ;
    if (n.id < g.successors.size())
      for (uint16_t s : g.successors[n.id]) succ.push_back(g.nodes[s].name);
    edges.emplace_back(n.name, std::move(succ));
  }
  tm->write_json_report(edges, path, exclude);
}

void VarekRt::write_trace(const std::string& path) const {
  const telemetry::TraceCollector* tr = shared_->telemetry.trace.get();
  if (!tr) return;
  telemetry::TraceData data = tr->collect();
  data.pid = static_cast<uint64_t>(::getpid());
  for (const Node& n : shared_->graph().nodes) data.node_names.push_back(n.name);
  if (const uint64_t dropped = tr->dropped())
    VLOG_WARN("trace events dropped: the trace's memory bound was reached", kv("dropped", dropped));
  auto written = telemetry::write_chrome_trace_file(path, data);
  if (!written) {
    VLOG_ERROR("failed to write trace file", kv("path", path), kv("error", written.error()));
    return;
  }
  VLOG_INFO("trace written", kv("path", path), kv("frames", data.frames.size()), kv("tasks", data.tasks.size()));
}

}  // namespace varek_core
