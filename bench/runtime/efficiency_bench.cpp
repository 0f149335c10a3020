// Efficiency of the engine with busy tasks, side by side with the oneTBB
// flow-graph peer doing the same work per task.
//
//   efficiency_bench [--task-us 0,1,10] [--reps R] [--sched pool|custom|both]
//                    [--run-ms MS] graph.json...
//
// Every node of the graph is turned into "busy_ns" (the examples module) with
// a first argument of the task size in nanoseconds, so each task spins that
// long; the peer's tasks call the same function with the same argument.
//
// Efficiency = work time / wall time. Work time is what the task bodies cost
// on their own: tasks per frame x the time of one busy_ns call, measured by
// calling it back to back on this thread (fastest of 31 batches). Wall time is
// the time per frame: for the engine as in engine_bench (a fresh runtime, one
// worker, one resolution thread, one slot; T(N + W) - T(W) over N frames),
// for the peer the mean of its N timed frames after W warm-up frames. With one
// worker and one peer thread the best possible efficiency is 1; what is
// missing is the per-task cost of the runtime, also printed as ns per task
// ((wall - work) / tasks).
//
// N is chosen so that one run takes about --run-ms; W = max(3, N / 10). Per
// repetition the peer and each engine scheduler run in turn; figures are
// medians over the repetitions, the engine/peer ratio the median of the
// per-repetition ratios (ratio > 1: the engine is more efficient).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_setup.hpp"
#include "graph/func_reg.hpp"
#include "peer_flow_graph.hpp"
#include "scheduler/scheduler.hpp"

using namespace varek_bench;
using varek_types::CmTypes;

namespace {

// The graph with every node running busy_ns(ns, <its own arguments>).
std::string busy_graph(const std::string& json, uint64_t ns) {
  nlohmann::json g = nlohmann::json::parse(json);
  for (auto& node : g["nodes"]) {
    node["function"] = "busy_ns";
    auto& args = node["args"];
    args.insert(args.begin(), nlohmann::json{{"type", "u64"}, {"value", std::to_string(ns)}});
  }
  return g.dump();
}

// Time of one call of `fn` with `args`, in ns: the fastest of 31 batches of
// at least 1 ms each. Being descheduled only ever adds to a batch, so on a
// loaded machine the fastest batch is the body's own cost.
double body_ns(varek_types::NodeFn fn, std::span<const CmTypes> args) {
  uint64_t calls = 1;
  for (;;) {  // size a batch
    const auto t0 = Clock::now();
    for (uint64_t k = 0; k < calls; ++k) fn(args);
    if (Clock::now() - t0 >= std::chrono::milliseconds(1)) break;
    calls *= 2;
  }
  double best = 0;
  for (int b = 0; b < 31; ++b) {
    const auto t0 = Clock::now();
    for (uint64_t k = 0; k < calls; ++k) fn(args);
    const double per_call =
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
    if (b == 0 || per_call < best) best = per_call;
  }
  return best;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Sched {
  const char* name;
  uint8_t kind;
  std::vector<double> wall_us, eff, ratio;  // per repetition
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Engine efficiency with busy tasks against a oneTBB flow-graph peer"};
  std::vector<double> task_us{0, 1, 10};
  int reps = 5;
  double run_ms = 200;
  std::string sched_opt = "both";
  std::vector<std::string> files;
  app.add_option("--task-us", task_us, "Task sizes in µs, comma-separated")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::Range(0.0, 10000.0))
      ->capture_default_str();
  app.add_option("--reps", reps, "Repetitions; figures are medians")->check(CLI::Range(1, 1000))->capture_default_str();
  app.add_option("--run-ms", run_ms, "Wall time aimed at per run")->check(CLI::Range(1.0, 60000.0))->capture_default_str();
  app.add_option("--sched", sched_opt, "Engine scheduler")->check(CLI::IsMember({"pool", "custom", "both"}))->capture_default_str();
  app.add_option("graphs", files, "Graph files (every node is turned into busy_ns)")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  const auto busy = varek_core::func_reg::lookup("busy_ns");
  if (!busy) {
    std::fprintf(stderr, "busy_ns is not linked in\n");
    return 1;
  }
  std::vector<Sched> proto;
  if (sched_opt != "custom") proto.push_back({"pool", static_cast<uint8_t>(varek_core::SchedulerKind::Pool), {}, {}, {}});
  if (sched_opt != "pool") proto.push_back({"custom", static_cast<uint8_t>(varek_core::SchedulerKind::Custom), {}, {}, {}});

  std::printf("load average at start: %s; %d repetitions, about %.0f ms per run\n\n", load_average().c_str(), reps,
              run_ms);
  std::printf("| graph | tasks | task µs | body ns | frames | work µs/frame | peer µs/frame | peer eff |");
  for (const Sched& s : proto) std::printf(" %s µs/frame | %s eff | %s/peer |", s.name, s.name, s.name);
  std::printf("\n|---|---:|---:|---:|---:|---:|---:|---:|");
  for (size_t k = 0; k < proto.size(); ++k) std::printf("---:|---:|---:|");
  std::printf("\n");
  std::fflush(stdout);

  struct Overhead {
    std::string graph;
    double task_us;
    double peer_ns;
    std::vector<double> engine_ns;
  };
  std::vector<Overhead> overheads;

  for (const std::string& path : files) {
    const std::string original = read_file(path);
    const std::string name = base_name(path);
    for (double us : task_us) {
      const auto ns = static_cast<uint64_t>(us * 1000.0 + 0.5);
      const std::string json = busy_graph(original, ns);
      const varek_core::GraphSpec spec = load(json);
      if (auto why = peer_unsupported(spec)) {
        std::fprintf(stderr, "%s: no peer (%s), skipped\n", name.c_str(), why->c_str());
        break;
      }
      uint64_t tasks = 0;
      for (const auto& node : spec.graph.nodes) tasks += node.factor;

      const CmTypes arg = CmTypes::U64(ns);
      const std::span<const CmTypes> args(&arg, 1);
      const double body = body_ns(*busy, args);
      const double work_us = static_cast<double>(tasks) * body / 1e3;
      // Aim at --run-ms of wall time, guessing 100 ns of overhead per task.
      const double frame_guess_us = static_cast<double>(tasks) * (body + 100.0) / 1e3;
      const auto frames = static_cast<uint64_t>(std::clamp(run_ms * 1e3 / frame_guess_us, 10.0, 20000.0));
      const uint64_t warmup = std::max<uint64_t>(3, frames / 10);

      const PeerWork work{*busy, args};
      std::vector<double> peer_wall, peer_eff;
      std::vector<Sched> scheds = proto;
      for (int r = 0; r < reps; ++r) {
        const PeerRun peer = run_peer(spec, frames, warmup, &work);
        peer_wall.push_back(peer.mean_us);
        peer_eff.push_back(work_us / peer.mean_us);
        for (Sched& s : scheds) {
          const EngineFigures e = run_engine(json, frames, warmup, 1, s.kind, false);
          s.wall_us.push_back(e.mean_us);
          s.eff.push_back(work_us / e.mean_us);
          s.ratio.push_back(peer.mean_us / e.mean_us);
        }
      }

      const double peer_med = median(peer_wall);
      std::printf("| %s | %llu | %g | %.0f | %llu | %.1f | %.1f | %.3f |", name.c_str(),
                  static_cast<unsigned long long>(tasks), us, body, static_cast<unsigned long long>(frames), work_us,
                  peer_med, median(peer_eff));
      Overhead o{name, us, (peer_med - work_us) * 1e3 / static_cast<double>(tasks), {}};
      for (const Sched& s : scheds) {
        const double wall = median(s.wall_us);
        std::printf(" %.1f | %.3f | %.2f |", wall, median(s.eff), median(s.ratio));
        o.engine_ns.push_back((wall - work_us) * 1e3 / static_cast<double>(tasks));
      }
      std::printf("\n");
      std::fflush(stdout);
      overheads.push_back(std::move(o));
    }
  }

  std::printf("\nOverhead per task, ns ((wall - work) / tasks, from the medians):\n\n| graph | task µs | peer |");
  for (const Sched& s : proto) std::printf(" %s |", s.name);
  std::printf("\n|---|---:|---:|");
  for (size_t k = 0; k < proto.size(); ++k) std::printf("---:|");
  std::printf("\n");
  for (const Overhead& o : overheads) {
    std::printf("| %s | %g | %.0f |", o.graph.c_str(), o.task_us, o.peer_ns);
    for (double v : o.engine_ns) std::printf(" %.0f |", v);
    std::printf("\n");
  }
  std::printf("\nload average at end: %s\n", load_average().c_str());
  return 0;
}
