// Frame throughput and latency of the engine on graph files, side by side
// with a oneTBB flow graph of the same shape.
//
//   engine_bench [--frames N] [--reps R] [--sched pool|custom|both]
//                [--slots 1,8,64] [--inline] [--timing | --peer-only] graph.json...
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
#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_gen.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/latency_histogram.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varek_core::telemetry::LatencyHistogram;

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank quantile of sorted samples.
double quantile(const std::vector<double>& sorted, double q) {
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

varek_core::GraphSpec load(const std::string& json) {
  auto spec = varek_core::graph_gen::from_json_str(json, 1);
  if (!spec.ok()) {
    std::fprintf(stderr, "load failed: %s\n", spec.error().c_str());
    std::exit(1);
  }
  return std::move(spec.value());
}

struct EngineRun {
  double secs = 0;
  double p50_us = 0, p99_us = 0;
};

// One fresh runtime running `frames` frames; wall time of run_impl.
EngineRun run_engine_once(const std::string& json, uint64_t frames, uint64_t slots, uint8_t kind, bool inline_cont,
                          bool timing) {
  varek_core::GraphSpec spec = load(json);
  varek_core::SchedulerConfig sc;
  sc.epoch = Clock::now();
  sc.core_offset = 0;
  sc.workers = 1;
  sc.system_threads = 1;
  sc.kind = kind;
  auto sched = varek_core::create_scheduler(sc);
  varek_core::VarekRtBuilder b;
  b.config.slots = slots;
  b.config.max_frames = frames;
  b.config.system_threads = 1;
  b.config.workers = 1;
  b.config.inline_continuation = inline_cont;
  b.scheduler = sched;
  b.start = sc.epoch;
  b.timing = timing;
  auto group_of = [&](const std::optional<varek_core::WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); };
  b.compiled = std::make_shared<varek_core::GraphCompiled>(varek_core::compile(std::move(spec), group_of));
  sched.reset();
  auto rt = b.build();
  if (!rt.ok()) {
    std::fprintf(stderr, "build failed: %s\n", rt.error().display().c_str());
    std::exit(1);
  }
  const auto t0 = Clock::now();
  auto res = rt.value()->run_impl(std::nullopt);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!res.ok()) {
    std::fprintf(stderr, "run failed: %s\n", res.error().display().c_str());
    std::exit(1);
  }
  const LatencyHistogram& h = rt.value()->frame_latency();
  if (h.count() != frames)
    std::fprintf(stderr, "warning: %llu of %llu frames recorded\n", static_cast<unsigned long long>(h.count()),
                 static_cast<unsigned long long>(frames));
  return {secs, h.percentile_ns(0.50) / 1e3, h.percentile_ns(0.99) / 1e3};
}

struct EngineFigures {
  double mean_us = 0;  // wall time per frame, warm-up excluded
  double fps = 0;
  double p50_us = 0, p99_us = 0;  // frame latency, warm-up included
};

EngineFigures run_engine(const std::string& json, uint64_t frames, uint64_t warmup, uint64_t slots, uint8_t kind,
                         bool inline_cont, bool timing = false) {
  const EngineRun full = run_engine_once(json, frames + warmup, slots, kind, inline_cont, timing);
  const EngineRun warm = run_engine_once(json, warmup, slots, kind, inline_cont, timing);
  // Guard against a warm-up run slower than the full one (a descheduled
  // short run); the whole run is then the better estimate.
  double secs = full.secs - warm.secs;
  if (secs <= 0) secs = full.secs * static_cast<double>(frames) / static_cast<double>(frames + warmup);
  return {secs / static_cast<double>(frames) * 1e6, static_cast<double>(frames) / secs, full.p50_us, full.p99_us};
}

// Why the peer cannot model `spec`, or nothing when it can.
std::optional<std::string> peer_unsupported(const varek_core::GraphSpec& spec) {
  const auto& g = spec.graph;
  if (g.network_config) return "network input";
  if (g.post_nodes && !g.post_nodes->empty()) return "post nodes";
  for (const auto& n : g.nodes) {
    if (n.condition) return "node condition";
    if (n.loop_name || n.loop_factor != 1) return "loop";
    if (n.group_size) return "group_size";
    for (const auto& a : n.args) {
      if (a.condition) return "argument condition";
      if (a.group_by) return "group_by";
      if (a.pred_node && *a.pred_node >= g.nodes.size()) return "predecessor outside the main nodes";
    }
  }
  return std::nullopt;
}

// The graph's instance-level dependency structure as a oneTBB flow graph.
// Construct inside the arena it runs in (the graph binds to it).
struct FlowPeer {
  using Cell = tbb::flow::continue_node<tbb::flow::continue_msg, tbb::flow::lightweight>;
  tbb::flow::graph g;
  tbb::flow::broadcast_node<tbb::flow::continue_msg> start{g};
  std::vector<std::unique_ptr<Cell>> cells;  // node instances
  std::vector<std::unique_ptr<Cell>> joins;  // one per $barrier argument into a node of factor > 1
  uint64_t edges = 0;

  std::unique_ptr<Cell> make_cell() {
    return std::make_unique<Cell>(g, [](const tbb::flow::continue_msg&) { return tbb::flow::continue_msg(); });
  }

  explicit FlowPeer(const varek_core::GraphSpec& spec) {
    const auto& nodes = spec.graph.nodes;
    std::vector<uint64_t> first(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
      first[n] = cells.size();
      for (uint64_t i = 0; i < nodes[n].factor; ++i) cells.push_back(make_cell());
    }
    for (size_t n = 0; n < nodes.size(); ++n) {
      const uint64_t f = nodes[n].factor;
      // Sources of each instance, deduplicated: several arguments reading
      // the same predecessor instance are one dependency.
      std::vector<std::vector<tbb::flow::sender<tbb::flow::continue_msg>*>> from(f);
      for (const auto& a : nodes[n].args) {
        if (!a.pred_node) continue;
        const uint64_t p = *a.pred_node;
        const uint64_t pf = nodes[p].factor;
        auto pred_cell = [&](int64_t j) -> Cell* {
          if (j < 0 || static_cast<uint64_t>(j) >= pf) return nullptr;  // names no instance
          return cells[first[p] + static_cast<uint64_t>(j)].get();
        };
        if (a.value.is(varek_types::Tag::Barrier)) {
          // Every listed predecessor instance, absolute indexes.
          std::vector<Cell*> srcs;
          for (int64_t j : a.indexes)
            if (Cell* c = pred_cell(j)) srcs.push_back(c);
          std::sort(srcs.begin(), srcs.end());
          srcs.erase(std::unique(srcs.begin(), srcs.end()), srcs.end());
          if (f > 1 && srcs.size() > 1) {
            joins.push_back(make_cell());
            for (Cell* c : srcs) connect(*c, *joins.back());
            for (uint64_t i = 0; i < f; ++i) from[i].push_back(joins.back().get());
          } else {
            for (uint64_t i = 0; i < f; ++i) from[i].insert(from[i].end(), srcs.begin(), srcs.end());
          }
        } else {
          // Instance i reads (i + d) remainder the predecessor's factor.
          for (uint64_t i = 0; i < f; ++i)
            for (int64_t d : a.indexes)
              if (Cell* c = pred_cell(varek_core::Graph::find_pred_index(static_cast<int64_t>(i), d, pf)))
                from[i].push_back(c);
        }
      }
      for (uint64_t i = 0; i < f; ++i) {
        Cell& dst = *cells[first[n] + i];
        auto& src = from[i];
        if (src.empty()) {  // waits for no predecessor instance: starts with the frame
          connect(start, dst);
          continue;
        }
        std::sort(src.begin(), src.end());
        src.erase(std::unique(src.begin(), src.end()), src.end());
        for (auto* s : src) connect(*s, dst);
      }
    }
  }

  void connect(tbb::flow::sender<tbb::flow::continue_msg>& s, Cell& d) {
    tbb::flow::make_edge(s, d);
    ++edges;
  }
};

struct PeerRun {
  std::vector<double> frame_us;  // sorted
  double mean_us = 0;
  double p50_us = 0, p99_us = 0;         // exact
  double p50_hist_us = 0, p99_hist_us = 0;  // through the engine's histogram
};

PeerRun run_peer(const varek_core::GraphSpec& spec, uint64_t frames, uint64_t warmup) {
  PeerRun out;
  out.frame_us.reserve(frames);
  auto hist = std::make_unique<LatencyHistogram>();
  tbb::task_arena arena(1);
  arena.execute([&] {
    FlowPeer peer(spec);
    for (uint64_t w = 0; w < warmup; ++w) {
      peer.start.try_put(tbb::flow::continue_msg());
      peer.g.wait_for_all();
    }
    for (uint64_t f = 0; f < frames; ++f) {
      const auto t0 = Clock::now();
      peer.start.try_put(tbb::flow::continue_msg());
      peer.g.wait_for_all();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      out.frame_us.push_back(static_cast<double>(ns) / 1e3);
      hist->record(static_cast<uint64_t>(ns));
    }
  });
  double sum = 0;
  for (double v : out.frame_us) sum += v;
  out.mean_us = sum / static_cast<double>(frames);
  std::sort(out.frame_us.begin(), out.frame_us.end());
  out.p50_us = quantile(out.frame_us, 0.50);
  out.p99_us = quantile(out.frame_us, 0.99);
  out.p50_hist_us = hist->percentile_ns(0.50) / 1e3;
  out.p99_hist_us = hist->percentile_ns(0.99) / 1e3;
  return out;
}

struct Shape {
  uint64_t tasks = 0, joins = 0, edges = 0;
};

Shape peer_shape(const varek_core::GraphSpec& spec) {
  Shape s;
  tbb::task_arena arena(1);
  arena.execute([&] {
    FlowPeer peer(spec);
    s = {peer.cells.size(), peer.joins.size(), peer.edges};
  });
  return s;
}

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
  app.add_option("graphs", files, "Graph files")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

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
