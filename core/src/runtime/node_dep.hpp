#pragma once
// Per-(slot, node) countdown state of the dependency counter.
//
// Every word holds the slot generation it was last written for in its upper
// 32 bits. A word with another generation reads as its initial value, which
// is how a slot's counters are reset in constant time when the slot is reused.
//
// The words live in arrays owned by the counter: the group word of every
// node with one group side by side (8 bytes per node, what a countdown
// reads), the other group words and the instance words in one array, nodes
// in id order; a node of one instance keeps its instance word on its
// entry's cache line.

#include <atomic>
#include <cstdint>

namespace varek_core {

struct alignas(64) NodeDependencyEntry {
  // One word per group: (gen << 32) | dependencies still missing.
  std::atomic<uint64_t>* remaining_deps = nullptr;
  // One word per instance: (gen << 32) | non-zero once released in gen.
  std::atomic<uint64_t>* instances_sent = nullptr;
  uint64_t deps_per_instance = 0;
  // Graph limits keep factors and group counts far below 2^32.
  uint32_t factor = 0;
  uint32_t group_size = 0;
  uint32_t num_groups = 0;
  uint32_t deps_per_group = 0;
  bool has_barrier = false;
  bool is_condition = false;
  // Each decrement owns the band of instances it makes ready, so the
  // instance marks are needed only where bands do not partition the
  // releases: conditional nodes (handed-back instances are released again)
  // and nodes with a one-to-one predecessor edge (those decrements release
  // one named instance, not a band).
  bool marks_releases = true;
  // Set (for good) before the first one-to-one decrement. Such decrements
  // lower the count without releasing the instances it makes ready, so
  // later decrements must scan the whole ready range, not just their own step.
  std::atomic<bool> direct_seen{false};
  // The instance word of a single-instance node lives here, on the entry's own line.
  std::atomic<uint64_t> inline_words[1];
};
static_assert(sizeof(NodeDependencyEntry) == 64);

}  // namespace varek_core
