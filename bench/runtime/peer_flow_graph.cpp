/*
 * Turns a graph's instance-level dependencies into a oneTBB flow graph and times frames through
 * it. FlowPeer creates the task cells first and then wires them, and each message put into its
 * start node drives one frame. run_peer times such frames one at a time, while peer_shape builds
 * the same structure only to count it. Neither checks the graph, so peer_unsupported has to accept
 * it beforehand.
 */
#include "peer_flow_graph.hpp"

#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "engine_setup.hpp"
#include "telemetry/latency_histogram.hpp"

namespace varek_bench {
namespace {

using varek_core::telemetry::LatencyHistogram;

// Construct inside the arena it runs in (the graph binds to it).
struct FlowPeer {
  using Cell = tbb::flow::continue_node<tbb::flow::continue_msg, tbb::flow::lightweight>;
  // Declared first because the nodes below register with it: members are destroyed in reverse
  // order, so the graph outlives them.
  tbb::flow::graph g;
  tbb::flow::broadcast_node<tbb::flow::continue_msg> start{g};
  // Grouped by graph node, in instance order. Edges refer to the cells by address, which stays
  // fixed when the vector grows because each cell is allocated on its own.
  std::vector<std::unique_ptr<Cell>> cells;  // node instances
  std::vector<std::unique_ptr<Cell>> joins;  // one per $barrier argument into a node of factor > 1
  uint64_t edges = 0;
  const PeerWork* work = nullptr;

  std::unique_ptr<Cell> make_cell() {
    return std::make_unique<Cell>(g, [](const tbb::flow::continue_msg&) { return tbb::flow::continue_msg(); });
  }
  // A node instance: runs the work, when there is some.
  std::unique_ptr<Cell> make_task_cell() {
    if (!work) return make_cell();
    // Captures the pointer, not the PeerWork, so the caller's object and the arguments it spans
    // must live as long as the peer runs.
    return std::make_unique<Cell>(g, [w = work](const tbb::flow::continue_msg&) {
      w->fn(w->args);
      return tbb::flow::continue_msg();
    });
  }

  FlowPeer(const varek_core::GraphSpec& spec, const PeerWork* body) : work(body) {
    const auto& nodes = spec.graph.nodes;
    // Offset of each node's first instance in cells: factors 2, 3, 1 give 0, 2, 5. All cells exist
    // before any edge is made, so an argument may name a node that comes later in the list.
    std::vector<uint64_t> first(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
      first[n] = cells.size();
      for (uint64_t i = 0; i < nodes[n].factor; ++i) cells.push_back(make_task_cell());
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
          // A continue_node counts its incoming edges and fires after that many messages, so a
          // repeated source would add a needless message and inflate the edge count.
          srcs.erase(std::unique(srcs.begin(), srcs.end()), srcs.end());
          // Eight sources into four instances take 8 + 4 = 12 edges through a join instead of 32
          // direct ones. With a single source or a single instance a join would save nothing.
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
        // Without an edge from start, such an instance would get no message and never run.
        if (src.empty()) {  // waits for no predecessor instance: starts with the frame
          connect(start, dst);
          continue;
        }
        // Merges repeats across arguments. A join is a sender of its own, so it stays beside a
        // direct edge from one of its sources.
        std::sort(src.begin(), src.end());
        src.erase(std::unique(src.begin(), src.end()), src.end());
        for (auto* s : src) connect(*s, dst);
      }
    }
  }

  // All edges are made here, so the count includes those from start: a chain of three
  // single-instance nodes has 3.
  void connect(tbb::flow::sender<tbb::flow::continue_msg>& s, Cell& d) {
    tbb::flow::make_edge(s, d);
    ++edges;
  }
};

}  // namespace

// Returns the first obstacle found, with graph-wide features tested before the nodes.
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
      // FlowPeer indexes nodes by this value without a check of its own.
      if (a.pred_node && *a.pred_node >= g.nodes.size()) return "predecessor outside the main nodes";
    }
  }
  return std::nullopt;
}

PeerRun run_peer(const varek_core::GraphSpec& spec, uint64_t frames, uint64_t warmup, const PeerWork* work) {
  PeerRun out;
  out.frame_us.reserve(frames);
  auto hist = std::make_unique<LatencyHistogram>();
  tbb::task_arena arena(1);
  arena.execute([&] {
    FlowPeer peer(spec, work);
    for (uint64_t w = 0; w < warmup; ++w) {
      peer.start.try_put(tbb::flow::continue_msg());
      // Waiting here keeps one frame in flight, so a frame's time never includes another's work.
      peer.g.wait_for_all();
    }
    for (uint64_t f = 0; f < frames; ++f) {
      const auto t0 = Clock::now();
      peer.start.try_put(tbb::flow::continue_msg());
      peer.g.wait_for_all();
      // The clock is read before the sample is stored, so the bookkeeping stays outside the
      // frame's time.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      out.frame_us.push_back(static_cast<double>(ns) / 1e3);
      hist->record(static_cast<uint64_t>(ns));
    }
  });
  double sum = 0;
  for (double v : out.frame_us) sum += v;
  out.mean_us = sum / static_cast<double>(frames);
  // quantile needs ascending samples: for 2000 frames the exact p99 is the 1980th smallest.
  std::sort(out.frame_us.begin(), out.frame_us.end());
  out.p50_us = quantile(out.frame_us, 0.50);
  out.p99_us = quantile(out.frame_us, 0.99);
  out.p50_hist_us = hist->percentile_ns(0.50) / 1e3;
  out.p99_hist_us = hist->percentile_ns(0.99) / 1e3;
  return out;
}

Shape peer_shape(const varek_core::GraphSpec& spec) {
  Shape s;
  tbb::task_arena arena(1);
  arena.execute([&] {
    // Null work gives empty task bodies; no frame is run, and the counts are copied out before the
    // peer is destroyed.
    FlowPeer peer(spec, nullptr);
    s = {peer.cells.size(), peer.joins.size(), peer.edges};
  });
  return s;
}

}  // namespace varek_bench
