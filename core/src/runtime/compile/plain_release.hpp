#pragma once
// The successors that completed instances release over plain edges
// (HotNode::plain_successors): each edge either releases one successor
// instance per arrival or counts down a successor released whole.
//
// One walk serves the worker that keeps what it releases (its real counter
// and task stack) and the builder of the frame program, which replays that
// worker at build time with counters and a stack of its own: both see the
// same releases in the same order.
//
// Edges are visited last first, so a caller that pushes onto a stack has the
// first edge's tasks on top.

#include <algorithm>
#include <cstdint>
#include <span>

#include "runtime/compile/successor_arena.hpp"

namespace varek_core {

// Instances [index, index + count) of a node completed; `edges` are its
// successor edges. `count_down(edge, amount)`: counts a whole-released
// successor down by `amount` and says whether that released it.
// `keep(node, first, n)`: instances [first, first + n) of `node` are ready.
template <class CountDown, class Keep>
[[gnu::always_inline]] inline void release_plain_successors(std::span<const SuccEdge> edges, uint64_t index,
                                                            uint64_t count, CountDown&& count_down, Keep&& keep) {
  for (size_t k = edges.size(); k-- > 0;) {
    const SuccEdge& e = edges[k];
    if (count == 1) {
      if (!e.listens(index)) continue;
      if (e.countdown_whole) {
        if (count_down(e, uint64_t{1})) keep(e.successor, uint64_t{0}, uint64_t{e.modulus});
        continue;
      }
      keep(e.successor, e.direct ? e.direct_instance(index) : 0, uint64_t{1});
      continue;
    }
    // The instances of the range this edge listens to.
    const uint64_t lo = std::max<uint64_t>(index, e.low);
    const uint64_t hi = std::min<uint64_t>(index + count, e.high);
    if (hi <= lo) continue;
    if (e.countdown_whole) {
      if (count_down(e, hi - lo)) keep(e.successor, uint64_t{0}, uint64_t{e.modulus});
      continue;
    }
    if (!e.direct) {
      keep(e.successor, uint64_t{0}, uint64_t{1});  // its one arrival is among them
      continue;
    }
    // One-to-one: a rotation of the range, which may wrap past the end.
    const uint64_t m = std::max<uint64_t>(e.modulus, 1);
    const uint64_t start = e.direct_instance(lo);
    const uint64_t n = hi - lo;
    const uint64_t head = std::min(n, m - start);
    if (n > head) keep(e.successor, uint64_t{0}, n - head);  // runs second
    keep(e.successor, start, head);
  }
}

}  // namespace varek_core
