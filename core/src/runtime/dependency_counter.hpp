#pragma once
// Dependency tracking: per (slot, node) countdown words that turn predecessor
// completions into ready successor instances, each released exactly once per
// slot generation. Lock-free; any thread may call any operation at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/node_dep.hpp"
#include "common/node_info.hpp"
#include "graph/graph.hpp"

namespace varek_core {

// Counting layout of one node, derived from its arguments and its dependency
// total (Graph::dependency_count_vec). Shared by the counter and compile().
struct DependencyShape {
  uint64_t factor = 0;
  uint64_t group_size = 0;
  uint64_t num_groups = 1;
  uint64_t deps_per_group = 0;
  uint64_t deps_per_instance = 0;
  bool has_barrier = false;
  bool is_condition = false;
};
// `nodes` are the main nodes in id order (a node's predecessors decide
// whether it releases whole groups). `trace` emits the barrier-grouping
// debug line.
DependencyShape dependency_shape(const std::vector<Node>& nodes, const Node& node, uint64_t total,
                                 bool trace = true);

class DependencyCounter {
 public:
  virtual ~DependencyCounter() = default;

  // Marks the instance not released in `gen`, so it can be released again
  // within the same generation (a re-armed conditional node). Out-of-range
  // arguments are ignored.
  virtual void reset_sent(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) = 0;
  // Clears the slot's completion bit when it starts its next frame.
  virtual void unmark_slot_completed(uint64_t slot) = 0;
  // Sets bit (slot mod 64); true only for the caller that changed it 0 -> 1.
  virtual bool try_complete_slot(uint64_t slot) = 0;
  // Adds one missing dependency to the group of info.index; a stale word
  // starts from deps_per_group. Saturates at 2^32-1. Returns the new count,
  // nothing when slot or node is out of range.
  virtual std::optional<uint32_t> increment_dependency(const NodeInfo& info, uint32_t gen) = 0;
  // Empties `out`, decrements the group(s) by the low 32 bits of `amount`
  // and appends every instance of `node` that became ready through this call.
  // `group` absent: every group. `direct_instance`: the one-to-one successor
  // instance of the completing predecessor (ignored for barrier nodes); only
  // for nodes that have a one-to-one predecessor edge, which alone keep the
  // per-instance release marks such decrements rely on.
  virtual void decrease_and_get_ready_into(uint64_t slot, uint16_t node, uint32_t gen,
                                           std::optional<uint64_t> group, uint64_t amount,
                                           std::optional<uint64_t> direct_instance,
                                           std::vector<uint64_t>& out) = 0;
  // Dependencies still missing in the group of `instance` (the initial count
  // for a stale word); 0 when slot or node is out of range.
  virtual uint64_t remaining_for(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) const = 0;
  // Marks the instance released in `gen`; true for the one caller that did.
  virtual bool claim_instance(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) = 0;
  virtual std::string debug_info() const = 0;
};

class MultiThreadedCounter final : public DependencyCounter {
 public:
  // `dependency_counts` is Graph::dependency_count_vec(), `nodes` the main
  // nodes in id order.
  MultiThreadedCounter(uint64_t num_slots, const std::vector<uint64_t>& dependency_counts,
                       const std::vector<Node>& nodes);
  static std::shared_ptr<MultiThreadedCounter> create(uint64_t num_slots,
                                                      const std::vector<uint64_t>& dependency_counts,
                                                      const std::vector<Node>& nodes) {
    return std::make_shared<MultiThreadedCounter>(num_slots, dependency_counts, nodes);
  }

  void reset_sent(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) override;
  void unmark_slot_completed(uint64_t slot) override;
  bool try_complete_slot(uint64_t slot) override;
  std::optional<uint32_t> increment_dependency(const NodeInfo& info, uint32_t gen) override;
  void decrease_and_get_ready_into(uint64_t slot, uint16_t node, uint32_t gen, std::optional<uint64_t> group,
                                   uint64_t amount, std::optional<uint64_t> direct_instance,
                                   std::vector<uint64_t>& out) override;
  uint64_t remaining_for(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) const override;
  bool claim_instance(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) override;
  std::string debug_info() const override;

  // `amount` arrivals at a node of one counter group that is released whole
  // at zero, without release marks (SuccEdge::countdown_whole): true for the
  // call that brings the count to zero in `gen`, which then owns the release
  // of every instance. What decrease_and_get_ready_into(slot, node, gen, 0,
  // amount, nothing) releases, without the general walk.
  //
  // `initial`: the node's count at the start of a frame (deps_per_group,
  // SuccEdge::whole_count), so only the count's word is read: the group
  // words of one-group nodes sit side by side, 8 bytes per node, where the
  // entries take a line each (a slot's countdowns then touch an eighth of
  // the memory, which shows with many slots in flight).
  //
  // `sole_thread`: the caller is the only thread that changes this counter
  // while the run lasts (one worker runs every task and resolves every
  // completion), so a plain load and store replace the locked exchange
  // (about a fifth of a small task's cost).
  bool count_down_whole(uint64_t slot, uint16_t node, uint32_t gen, uint64_t amount, uint32_t initial,
                        bool sole_thread) {
    std::atomic<uint64_t>& word = group_words_[slot * num_nodes_ + node];
    const uint64_t stamp = static_cast<uint64_t>(gen) << 32;
    uint64_t cur = word.load(sole_thread ? std::memory_order_relaxed : std::memory_order_seq_cst);
    for (;;) {
      const uint64_t before = (cur >> 32) == gen ? (cur & 0xFFFFFFFFull) : initial;
      if (before == 0) return false;  // released already
      const uint64_t after = before > amount ? before - amount : 0;
      if (sole_thread) {
        word.store(stamp | after, std::memory_order_relaxed);
        return after == 0;
      }
      if (word.compare_exchange_weak(cur, stamp | after, std::memory_order_seq_cst)) return after == 0;
    }
  }

  uint64_t num_slots() const { return num_slots_; }
  // The entry of (slot, node); nullptr when out of range. For inspection.
  const NodeDependencyEntry* entry(uint64_t slot, uint64_t node) const {
    return in_range(slot, node) ? at(slot, node) : nullptr;
  }

 private:
  NodeDependencyEntry* at(uint64_t slot, uint64_t node) { return &entries_[slot * num_nodes_ + node]; }
  const NodeDependencyEntry* at(uint64_t slot, uint64_t node) const { return &entries_[slot * num_nodes_ + node]; }
  bool in_range(uint64_t slot, uint64_t node) const { return slot < num_slots_ && node < num_nodes_; }

  uint64_t num_slots_ = 0;
  uint64_t num_nodes_ = 0;
  // Slot-major: entry (slot, node) at slot * num_nodes_ + node.
  std::unique_ptr<NodeDependencyEntry[]> entries_;
  // The group word of every one-group node, slot-major like the entries
  // (what count_down_whole reads); every other word lives in words_.
  std::unique_ptr<std::atomic<uint64_t>[]> group_words_;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  std::atomic<uint64_t> completed_slots_{0};
};

}  // namespace varek_core
