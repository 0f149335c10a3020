#include "runtime/compile/frame_program.hpp"

#include <algorithm>
#include <limits>

#include "runtime/compile/plain_release.hpp"

namespace varek_core {
namespace {

// A task on the replayed worker's stack.
struct Kept {
  uint16_t node = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

bool plain(const SuccEdge& e) {
  return (e.sole_arrival || e.countdown_whole) && !e.successor_is_fanout && !e.successor_is_conditional;
}

// A one-to-one edge into a fan-out node it alone feeds: each arrival makes
// one instance ready, and the worker runs them as one bulk task once all are
// (fan-out bulk on), or each at once (off).
bool sole_fan_out(const SuccEdge& e, const std::vector<uint32_t>& incoming) {
  return e.successor_is_fanout && !e.successor_is_conditional && e.direct && e.group_divisor == 0 &&
         incoming[e.successor] == 1;
}

}  // namespace

std::optional<FrameProgram> build_frame_program(const FrameProgramInputs& in, std::span<const uint16_t> received_nodes) {
  const size_t n = in.hot.size();
  if (n == 0 || in.arena == nullptr || in.factors.size() != n) return std::nullopt;
  // Where each node's instances start in the run marks.
  std::vector<uint64_t> base(n + 1, 0);
  std::vector<uint32_t> incoming(n, 0);
  for (const SuccEdge& e : in.arena->edges) {
    if (e.successor >= n) return std::nullopt;
    ++incoming[e.successor];
  }
  std::vector<uint8_t> received(n, 0);
  for (const uint16_t id : received_nodes) {
    if (id >= n) return std::nullopt;
    received[id] = 1;
  }
  for (size_t id = 0; id < n; ++id) {
    const HotNode& h = in.hot[id];
    if (in.factors[id] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    if (!received[id] && (!h.simple || !h.resolve_on_worker)) return std::nullopt;
    for (const SuccEdge& e : in.arena->of(id))
      if (!plain(e) && !sole_fan_out(e, incoming)) return std::nullopt;
    base[id + 1] = base[id] + in.factors[id];
  }
  if (base[n] != in.pending_tasks_per_frame) return std::nullopt;

  std::vector<uint8_t> ran(base[n], 0);
  // Whole countdowns: the successor's remaining count, from the edge's start count on first use.
  std::vector<uint32_t> remaining(n, 0);
  std::vector<uint8_t> counting(n, 0);
  std::vector<uint64_t> fanned(n, 0);  // fan-out nodes: instances made ready
  std::vector<Kept> stack;
  // The start tasks, one per instance, the first start node's instance 0 on top.
  for (size_t k = in.start_nodes.size(); k-- > 0;) {
    const uint16_t id = in.start_nodes[k];
    if (id >= n) return std::nullopt;
    for (uint64_t i = in.factors[id]; i-- > 0;) stack.push_back({id, static_cast<uint32_t>(i), 1});
  }

  FrameProgram prog;
  bool ok = true;
  const auto count_down = [&](const SuccEdge& e, uint64_t amount) {
    if (!counting[e.successor]) {
      counting[e.successor] = 1;
      remaining[e.successor] = e.whole_count;
    }
    uint32_t& left = remaining[e.successor];
    // An arrival after the count reached zero, or more arrivals than it has
    // left: the successor was released before all of them, and would run
    // before a predecessor it waits for.
    if (amount > left) {
      ok = false;
      return false;
    }
    left = static_cast<uint32_t>(left - amount);
    return left == 0;
  };
  const auto keep = [&](uint16_t node, uint64_t first, uint64_t count) {
    if (node >= n || first + count > in.factors[node]) {
      ok = false;
      return;
    }
    if (in.bulk_ranges && count > 1) {
      stack.push_back({node, static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
      return;
    }
    for (uint64_t k = count; k-- > 0;) stack.push_back({node, static_cast<uint32_t>(first + k), 1});
  };

  // Edge by edge, last first, as the worker's walk does.
  const auto release_successors = [&](const Kept& t) {
    const std::span<const SuccEdge> edges = in.arena->of(t.node);
    for (size_t k = edges.size(); k-- > 0;) {
      const SuccEdge& e = edges[k];
      if (!e.successor_is_fanout) {
        release_plain_successors(edges.subspan(k, 1), t.first, t.count, count_down, keep);
        continue;
      }
      for (uint64_t x = uint64_t{t.first} + t.count; x-- > t.first;) {
        if (!e.listens(x)) continue;
        if (!in.bulk_ranges) {
          keep(e.successor, e.direct_instance(x), 1);
          continue;
        }
        if (++fanned[e.successor] == in.factors[e.successor]) keep(e.successor, 0, in.factors[e.successor]);
      }
    }
  };
  // The received nodes' values are in place before the program starts: what
  // they release comes first.
  uint64_t received_instances = 0;
  for (const uint16_t id : received_nodes) {
    std::fill(ran.begin() + static_cast<std::ptrdiff_t>(base[id]), ran.begin() + static_cast<std::ptrdiff_t>(base[id + 1]), 1);
    received_instances += in.factors[id];
    release_successors(Kept{id, 0, static_cast<uint32_t>(in.factors[id])});
  }

  while (!stack.empty() && ok) {
    const Kept t = stack.back();
    stack.pop_back();
    if (received[t.node]) return std::nullopt;  // released like a task: it is not one
    const HotNode& h = in.hot[t.node];
    for (uint64_t i = t.first; i < uint64_t{t.first} + t.count; ++i) {
      if (ran[base[t.node] + i]) return std::nullopt;  // released twice
      // Every cell read must hold its value already: the step never waits.
      for (uint32_t a = 0; a < h.arg_count; ++a) {
        const HotArg& arg = h.args[a];
        if (arg.kind != HotArg::Res && arg.kind != HotArg::ResGrouped) continue;
        if (arg.kind == HotArg::ResGrouped && static_cast<size_t>(arg.offset) >= in.group_reads.size())
          return std::nullopt;
        const int64_t j = arg.pred_instance(i, in.group_reads.data());
        if (j < 0 || static_cast<uint64_t>(j) >= arg.pred_factor) continue;  // no such cell: the argument stays None
        if (arg.pred >= n || static_cast<uint64_t>(j) >= in.factors[arg.pred]) return std::nullopt;
        if (!ran[base[arg.pred] + static_cast<uint64_t>(j)] || !in.hot[arg.pred].store_result) return std::nullopt;
      }
      ran[base[t.node] + i] = 1;
    }
    prog.instances += t.count;
    FrameStep* last = prog.steps.empty() ? nullptr : &prog.steps.back();
    if (last && last->node == t.node && uint64_t{last->first} + last->count == t.first) {
      last->count += t.count;
    } else {
      if (prog.steps.size() == kMaxFrameSteps) return std::nullopt;
      prog.steps.push_back({t.first, t.count, t.node});
    }
    release_successors(t);
  }
  // An instance never released.
  if (!ok || prog.instances + received_instances != base[n] || prog.instances == 0) return std::nullopt;
  return prog;
}

}  // namespace varek_core
