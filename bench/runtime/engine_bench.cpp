// Frame throughput and latency of the engine on graph files, side by side
// with a oneTBB flow graph of the same shape (continue_node per instance, one
// thread, submit + wait per frame).
//
//   engine_bench [--frames N] [--reps R] [--timing] graph.json...
//
// Engine rows: custom scheduler, one worker, one resolution thread. "1 slot"
// runs one frame at a time, so its mean frame time is the frame latency;
// "4 slots" keeps four frames in flight (throughput). Figures are medians
// over R repetitions; each repetition runs N frames after assembly.
// --timing adds "1 slot timed": the same run with the timing collector on
// (what --timing costs the frame latency it measures).
#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "graph/graph_gen.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for `frames` frames of the engine.
double run_engine(const std::string& json, uint64_t frames, uint64_t slots, bool inline_cont, bool timing = false) {
  auto spec = varek_core::graph_gen::from_json_str(json, 1);
  if (!spec.ok()) {
    std::fprintf(stderr, "load failed: %s\n", spec.error().c_str());
    std::exit(1);
  }
  varek_core::SchedulerConfig sc;
  sc.epoch = Clock::now();
  sc.core_offset = 0;
  sc.workers = 1;
  sc.system_threads = 1;
  sc.kind = 2;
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
  b.compiled = std::make_shared<varek_core::GraphCompiled>(varek_core::compile(std::move(spec.value()), group_of));
  sched.reset();
  auto rt = b.build();
  if (!rt.ok()) {
    std::fprintf(stderr, "build failed: %s\n", rt.error().display().c_str());
    std::exit(1);
  }
  const auto t0 = Clock::now();
  (void)rt.value()->run_impl(std::nullopt);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return secs;
}

// The same dependency structure as a oneTBB flow graph: one continue_node
// per node instance, edges per instance-level dependency.
struct FlowPeer {
  tbb::flow::graph g;
  tbb::flow::broadcast_node<tbb::flow::continue_msg> start{g};
  std::vector<std::unique_ptr<tbb::flow::continue_node<tbb::flow::continue_msg>>> cells;
  uint64_t tasks = 0;

  explicit FlowPeer(const varek_core::GraphSpec& spec) {
    const auto& nodes = spec.graph.nodes;
    std::vector<uint64_t> first(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
      first[n] = cells.size();
      for (uint64_t i = 0; i < nodes[n].factor; ++i)
        cells.push_back(std::make_unique<tbb::flow::continue_node<tbb::flow::continue_msg>>(
            g, [](const tbb::flow::continue_msg&) { return tbb::flow::continue_msg(); }));
    }
    tasks = cells.size();
    for (size_t n = 0; n < nodes.size(); ++n) {
      bool has_pred = false;
      for (const auto& a : nodes[n].args) {
        if (!a.pred_node) continue;
        has_pred = true;
        const uint64_t p = *a.pred_node;
        const uint64_t pf = nodes[p].factor;
        for (uint64_t i = 0; i < nodes[n].factor; ++i) {
          auto& dst = *cells[first[n] + i];
          if (a.value.is(varek_types::Tag::Barrier)) {
            for (uint64_t j = 0; j < pf; ++j) tbb::flow::make_edge(*cells[first[p] + j], dst);
          } else {
            const int64_t d = a.indexes.empty() ? 0 : a.indexes[0];
            const uint64_t j = pf == 1 ? 0 : static_cast<uint64_t>((static_cast<int64_t>(i) + d) % static_cast<int64_t>(pf));
            tbb::flow::make_edge(*cells[first[p] + j], dst);
          }
        }
      }
      if (!has_pred)
        for (uint64_t i = 0; i < nodes[n].factor; ++i) tbb::flow::make_edge(start, *cells[first[n] + i]);
    }
  }
};

double run_peer(const std::string& json, uint64_t frames, uint64_t& tasks) {
  auto spec = varek_core::graph_gen::from_json_str(json, 1);
  tbb::task_arena arena(1);
  double secs = 0;
  arena.execute([&] {
    FlowPeer peer(spec.value());
    tasks = peer.tasks;
    for (int w = 0; w < 50; ++w) {
      peer.start.try_put(tbb::flow::continue_msg());
      peer.g.wait_for_all();
    }
    const auto t0 = Clock::now();
    for (uint64_t f = 0; f < frames; ++f) {
      peer.start.try_put(tbb::flow::continue_msg());
      peer.g.wait_for_all();
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 2000;
  int reps = 5;
  bool timing = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::stoull(argv[++i]);
    } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
      reps = std::stoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--timing")) {
      timing = true;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (timing) {
    // Untimed and timed runs interleave so drift in the machine's load hits both.
    std::printf("| graph | 1 slot µs/frame | 1 slot timed µs/frame | ratio timed/untimed |\n|---|---:|---:|---:|\n");
    for (const std::string& path : files) {
      const std::string json = read_file(path);
      std::vector<double> off, on;
      for (int r = 0; r < reps; ++r) {
        off.push_back(run_engine(json, frames, 1, false) / frames * 1e6);
        on.push_back(run_engine(json, frames, 1, false, true) / frames * 1e6);
      }
      const std::string name = path.substr(path.find_last_of('/') + 1);
      std::printf("| %s | %.1f | %.1f | %.2f |\n", name.c_str(), median(off), median(on), median(on) / median(off));
      std::fflush(stdout);
    }
    return 0;
  }
  std::printf("| graph | tasks/frame | engine 1 slot µs/frame | engine 1 slot + inline µs/frame | engine 4 slots frames/s "
              "| peer µs/frame | engine ns/task | peer ns/task | ratio (engine/peer, 1 slot) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::string& path : files) {
    const std::string json = read_file(path);
    std::vector<double> one, one_inline, four, peer;
    uint64_t tasks = 0;
    for (int r = 0; r < reps; ++r) {
      one.push_back(run_engine(json, frames, 1, false) / frames * 1e6);
      one_inline.push_back(run_engine(json, frames, 1, true) / frames * 1e6);
      four.push_back(frames / run_engine(json, frames, 4, false));
      peer.push_back(run_peer(json, frames, tasks) / frames * 1e6);
    }
    const double e = median(one), ei = median(one_inline), p = median(peer);
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("| %s | %llu | %.1f | %.1f | %.0f | %.1f | %.0f | %.0f | %.2f |\n", name.c_str(),
                static_cast<unsigned long long>(tasks), e, ei, median(four), p, std::min(e, ei) * 1000 / tasks,
                p * 1000 / tasks, e / p);
    std::fflush(stdout);
  }
  return 0;
}
