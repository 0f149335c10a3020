// Frame throughput and latency of the engine on graph files, side by side
// with a oneTBB flow graph of the same shape.
//
//   engine_bench [--frames N] [--reps R] [--sched pool|custom|both]
//                [--slots 1,8,64] [--inline] [--no-program] [--timing | --peer-only] graph.json...
//
// Engine: a fresh runtime per run, one worker, one resolution thread, the
// pool (work-stealing, default order) and/or the custom scheduler. Each
// configuration (scheduler x inline continuation x slots) runs N + W frames
// and, separately, W frames, W = max(200, N / 20); its wall time per frame
// is (T(N + W) - T(W)) / N, so warm-up, thread start and teardown cancel.
// "mean" is that wall time per frame; with one slot frames run one after
// another, so it is the frame period. p50/p99 are the runtime's own
// start-to-completion latencies (VarekRt::frame_latency) of the N + W run,
// warm-up frames included; they are listed for one slot only, where a
// frame's latency is not spent queued behind other frames.
//
// Peer: oneTBB flow graph, one continue_node<continue_msg, lightweight> per
// node instance, in a task_arena of one thread, try_put on a broadcast node
// + wait_for_all per frame, each frame timed on its own (steady_clock). A
// $barrier argument feeding a node of factor > 1 goes through one empty join
// node (k + f edges); every other predecessor argument is one edge per
// instance-level dependency ((i + d) remainder the predecessor's factor).
// The peer runs W warm-up frames, then N timed ones. Graphs with features
// the peer does not model (conditions, loops, groups, network, post nodes)
// get engine rows only.
//
// Per repetition the peer and every engine configuration of a graph run in
// turn, so drift in the machine's load hits all of them. Figures are medians
// over R repetitions; ratios are medians of the per-repetition ratios
// (engine/peer for one slot; frames/s against the same scheduler's one-slot
// frames/s for more slots). In the main table both sides' percentiles go
// through the same histogram (upper bucket edge, at most 6.25 % high); the
// peer table lists the peer's exact percentiles.
//
// --timing instead compares one-slot runs without and with the timing
// collector (what --timing costs the frame latency it measures);
// --peer-only runs the peer alone.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine_setup.hpp"
#include "peer_flow_graph.hpp"
#include "scheduler/scheduler.hpp"

using namespace varek_bench;

namespace {

uint64_t instance_count(const varek_core::GraphSpec& spec) {
  uint64_t n = 0;
  for (const auto& node : spec.graph.nodes) n += node.factor;
  return n;
}

struct Sched {
  const char* name;
  uint8_t kind;
};

struct Config {
  Sched sched;
  bool inline_cont;
  uint64_t slots;
  // Per repetition.
  std::vector<double> mean, fps, p50, p99;
  std::vector<double> r_mean, r_p50, r_p99, r_fps;
};

std::string fmt_or_dash(bool have, double v, const char* f) {
  if (!have) return "–";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void run_timing_table(const std::vector<std::string>& files, const std::vector<Sched>& scheds, uint64_t frames,
                      uint64_t warmup, int reps) {
  // Untimed and timed runs interleave so drift in the machine's load hits both.
  std::printf("| graph | sched | untimed µs/frame | timed µs/frame | ratio timed/untimed | untimed p50 µs | timed p50 µs |\n"
              "|---|---|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  for (const std::string& path : files) {
    const std::string json = read_file(path);
    for (const Sched& s : scheds) {
      std::vector<double> off, on, ratio, off50, on50;
      for (int r = 0; r < reps; ++r) {
        const EngineFigures a = run_engine(json, frames, warmup, 1, s.kind, false, false);
        const EngineFigures b = run_engine(json, frames, warmup, 1, s.kind, false, true);
        off.push_back(a.mean_us);
        on.push_back(b.mean_us);
        ratio.push_back(b.mean_us / a.mean_us);
        off50.push_back(a.p50_us);
        on50.push_back(b.p50_us);
      }
      std::printf("| %s | %s | %.1f | %.1f | %.2f | %.1f | %.1f |\n", base_name(path).c_str(), s.name, median(off),
                  median(on), median(ratio), median(off50), median(on50));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Engine frame throughput and latency against a oneTBB flow-graph peer"};
  uint64_t frames = 2000;
  int reps = 5;
  bool timing = false;
  bool with_inline = false;
  bool peer_only = false;
  std::string sched_opt = "both";
  std::vector<uint64_t> slots_list{1, 8, 64};
  std::vector<std::string> files;
  app.add_option("--frames", frames, "Measured frames per run")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--reps", reps, "Repetitions; figures are medians")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_flag("--timing", timing, "Compare one-slot runs without and with the timing collector");
  app.add_flag("--peer-only", peer_only, "Run the peer alone (its table only)");
  app.add_option("--sched", sched_opt, "Engine scheduler")->check(CLI::IsMember({"pool", "custom", "both"}))->capture_default_str();
  app.add_option("--slots", slots_list, "Frames in flight, comma-separated")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::Range(uint64_t{1}, uint64_t{64}))
      ->capture_default_str();
  app.add_flag("--inline", with_inline, "Also run each configuration with inline continuation");
  bool no_program = false;
  app.add_flag("--no-program", no_program, "Run frames task by task, without frame programs");
  app.add_option("graphs", files, "Graph files")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);
  varek_bench::set_frame_program(!no_program);

  const uint64_t warmup = std::max<uint64_t>(200, frames / 20);
  std::vector<Sched> scheds;
  if (sched_opt != "custom") scheds.push_back({"pool", static_cast<uint8_t>(varek_core::SchedulerKind::Pool)});
  if (sched_opt != "pool") scheds.push_back({"custom", static_cast<uint8_t>(varek_core::SchedulerKind::Custom)});

  if (timing) {
    run_timing_table(files, scheds, frames, warmup, reps);
    return 0;
  }

  std::printf("%llu frames + %llu warm-up per run, %d repetitions\n\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(warmup), reps);
  if (!peer_only) {
    std::printf("| graph | tasks | sched | slots | mean µs/frame | frames/s | p50 µs | p99 µs | peer mean µs "
                "| peer p50 µs | peer p99 µs | mean ratio | p50 ratio | p99 ratio | frames/s vs 1 slot |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
  }

  struct PeerRow {
    std::string graph;
    Shape shape;
    double mean, p50, p99;
  };
  std::vector<PeerRow> peer_rows;

  for (const std::string& path : files) {
    const std::string json = read_file(path);
    const varek_core::GraphSpec spec = load(json);
    const std::string name = base_name(path);
    const uint64_t tasks = instance_count(spec);
    const std::optional<std::string> why_not = peer_unsupported(spec);
    if (why_not) std::fprintf(stderr, "%s: no peer (%s)\n", name.c_str(), why_not->c_str());
    const bool have_peer = !why_not;

    std::vector<Config> configs;
    if (!peer_only)
      for (const Sched& s : scheds)
        for (bool il : with_inline ? std::vector<bool>{false, true} : std::vector<bool>{false})
          for (uint64_t sl : slots_list) configs.push_back({s, il, sl, {}, {}, {}, {}, {}, {}, {}, {}});

    std::vector<double> pm, p50, p99, p50h, p99h;
    for (int r = 0; r < reps; ++r) {
      PeerRun peer;
      if (have_peer) {
        peer = run_peer(spec, frames, warmup);
        pm.push_back(peer.mean_us);
        p50.push_back(peer.p50_us);
        p99.push_back(peer.p99_us);
        p50h.push_back(peer.p50_hist_us);
        p99h.push_back(peer.p99_hist_us);
      }
      for (Config& c : configs) {
        const EngineFigures e = run_engine(json, frames, warmup, c.slots, c.sched.kind, c.inline_cont);
        c.mean.push_back(e.mean_us);
        c.fps.push_back(e.fps);
        c.p50.push_back(e.p50_us);
        c.p99.push_back(e.p99_us);
        if (c.slots == 1 && have_peer) {
          c.r_mean.push_back(e.mean_us / peer.mean_us);
          c.r_p50.push_back(e.p50_us / peer.p50_hist_us);
          c.r_p99.push_back(e.p99_us / peer.p99_hist_us);
        }
      }
      // Throughput against the same scheduler's one-slot run of this repetition.
      for (Config& c : configs) {
        if (c.slots == 1) continue;
        for (const Config& one : configs)
          if (one.slots == 1 && one.sched.kind == c.sched.kind && one.inline_cont == c.inline_cont)
            c.r_fps.push_back(c.fps.back() / one.fps.back());
      }
    }

    for (const Config& c : configs) {
      const bool one = c.slots == 1;
      const bool peer_cols = one && have_peer;
      const std::string sched = std::string(c.sched.name) + (c.inline_cont ? " +inline" : "");
      std::printf("| %s | %llu | %s | %llu | %.1f | %.0f | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name.c_str(),
                  static_cast<unsigned long long>(tasks), sched.c_str(), static_cast<unsigned long long>(c.slots),
                  median(c.mean), median(c.fps), fmt_or_dash(one, median(c.p50), "%.1f").c_str(),
                  fmt_or_dash(one, median(c.p99), "%.1f").c_str(),
                  fmt_or_dash(peer_cols, median(pm), "%.1f").c_str(),
                  fmt_or_dash(peer_cols, median(p50h), "%.1f").c_str(),
                  fmt_or_dash(peer_cols, median(p99h), "%.1f").c_str(),
                  fmt_or_dash(peer_cols, median(c.r_mean), "%.2f").c_str(),
                  fmt_or_dash(peer_cols, median(c.r_p50), "%.2f").c_str(),
                  fmt_or_dash(peer_cols, median(c.r_p99), "%.2f").c_str(),
                  fmt_or_dash(!c.r_fps.empty(), median(c.r_fps), "%.2f").c_str());
      std::fflush(stdout);
    }
    if (have_peer) peer_rows.push_back({name, peer_shape(spec), median(pm), median(p50), median(p99)});
  }

  if (!peer_rows.empty()) {
    std::printf("%sPeer alone (exact percentiles of the per-frame times):\n\n", peer_only ? "" : "\n");
    std::printf("| graph | tasks | join nodes | edges | mean µs/frame | p50 µs | p99 µs | ns/task (p50) |\n"
"|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const PeerRow& p : peer_rows)
      std::printf("| %s | %llu | %llu | %llu | %.1f | %.1f | %.1f | %.0f |\n", p.graph.c_str(),
                  static_cast<unsigned long long>(p.shape.tasks), static_cast<unsigned long long>(p.shape.joins),
                  static_cast<unsigned long long>(p.shape.edges), p.mean, p.p50, p.p99,
                  p.p50 * 1e3 / static_cast<double>(p.shape.tasks));
    std::fflush(stdout);
  }
  return 0;
}
