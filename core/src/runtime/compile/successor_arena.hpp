#pragma once
// Successor edges, stored flat and contiguous per predecessor so resolving a
// completion walks one short slice; plus the per-(successor, predecessor)
// tables the edges are derived from.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace varek_core {

struct SuccEdge {
  uint32_t modulus = 1;  // successor's factor
  uint32_t low = 0;      // predecessor index range listened to: [low, high)
  uint32_t high = std::numeric_limits<uint32_t>::max();
  uint32_t group_divisor = 0;  // predecessor instances per successor group; 0: none
  int32_t direct_offset = 0;
  uint16_t successor = 0;
  uint8_t successor_is_conditional = 0;
  uint8_t successor_is_fanout = 0;
  // The successor reads the instance that released it (a `$res` with as many
  // indexes as it has instances): a bulk completion arrives instance by
  // instance, so each released instance knows its own releasing one.
  uint8_t successor_reads_releasing = 0;
  bool direct = false;  // one-to-one edge using direct_offset
  // The successor instance this edge releases waits for this one arrival and
  // no other: it is ready at once, without the dependency counter.
  bool sole_arrival = false;
  // The successor has one counter group and is released whole, every
  // instance, when that count reaches zero (one instance waiting for several
  // arrivals, or a barrier over the whole node), without release marks:
  // MultiThreadedCounter::count_down_whole decides it.
  bool countdown_whole = false;
  // countdown_whole: the successor's count at the start of a frame (its
  // dependencies), so counting down reads nothing but the count's word.
  uint32_t whole_count = 0;

  bool listens_all() const { return low == 0 && high == std::numeric_limits<uint32_t>::max(); }
  // Whether a completion of predecessor instance `index` concerns this edge.
  bool listens(uint64_t index) const { return listens_all() || (index >= low && index < high); }
  // Group of the successor fed by predecessor instance `index`; absent: all groups.
  std::optional<uint64_t> group_of(uint64_t index) const {
    if (group_divisor == 0) return std::nullopt;
    return (index - low) / group_divisor;
  }
  // Successor instance released by predecessor instance `index` on a
  // one-to-one edge: (index - offset) mod modulus, non-negative.
  uint64_t direct_instance(uint64_t index) const {
    const int64_t m = modulus == 0 ? 1 : static_cast<int64_t>(modulus);
    int64_t v = (static_cast<int64_t>(index) - direct_offset) % m;
    if (v < 0) v += m;
    return static_cast<uint64_t>(v);
  }
};

struct SuccessorArena {
  std::vector<SuccEdge> edges;  // grouped by predecessor in id order
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // per node id: (start, count) in `edges`

  std::span<const SuccEdge> of(uint64_t node) const {
    if (node >= ranges.size()) return {};
    return {edges.data() + ranges[node].first, ranges[node].second};
  }
};

// Keyed by (successor id, predecessor id).
using PairKey = std::pair<uint16_t, uint16_t>;
using RangeTable = std::map<PairKey, std::pair<int64_t, int64_t>>;  // [min, max + 1) of the indexes
using GroupTable = std::map<PairKey, uint64_t>;                     // the argument's group_by
using DirectTable = std::map<PairKey, int64_t>;                     // the one index (direct offset)

// What each edge listens to, its group divisor and its one-to-one offset;
// an edge without an entry listens to every instance, has no divisor or is
// not one-to-one.
struct EdgeTables {
  RangeTable range;
  GroupTable group;
  DirectTable direct;
};

}  // namespace varek_core
