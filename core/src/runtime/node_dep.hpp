#pragma once
// Per-(slot, node) countdown state of the dependency counter.
//
// Every word holds the slot generation it was last written for in its upper
// 32 bits. A word with another generation reads as its initial value, which
// is how a slot's counters are reset in constant time when the slot is reused.

#include <atomic>
#include <cstdint>
#include <memory>

namespace varek_core {

class NodeDependencyEntry {
 public:
  NodeDependencyEntry() = default;
  NodeDependencyEntry(uint64_t factor, uint64_t group_size, uint64_t num_groups, uint32_t deps_per_group,
                      uint64_t deps_per_instance, bool has_barrier, bool is_condition)
      : remaining_deps(std::make_unique<std::atomic<uint64_t>[]>(num_groups)),
        instances_sent(std::make_unique<std::atomic<uint64_t>[]>(factor)),
        factor(factor),
        group_size(group_size),
        num_groups(num_groups),
        deps_per_group(deps_per_group),
        deps_per_instance(deps_per_instance),
        has_barrier(has_barrier),
        is_condition(is_condition) {
    for (uint64_t g = 0; g < num_groups; ++g) remaining_deps[g].store(deps_per_group, std::memory_order_relaxed);
    for (uint64_t i = 0; i < factor; ++i) instances_sent[i].store(0, std::memory_order_relaxed);
  }
  // Moved only while the map is being built.
  NodeDependencyEntry(NodeDependencyEntry&& o) noexcept
      : remaining_deps(std::move(o.remaining_deps)),
        instances_sent(std::move(o.instances_sent)),
        factor(o.factor),
        group_size(o.group_size),
        num_groups(o.num_groups),
        deps_per_group(o.deps_per_group),
        deps_per_instance(o.deps_per_instance),
        has_barrier(o.has_barrier),
        is_condition(o.is_condition),
        direct_seen(o.direct_seen.load(std::memory_order_relaxed)) {}
  NodeDependencyEntry& operator=(NodeDependencyEntry&&) = delete;

  // One word per group: (gen << 32) | dependencies still missing.
  std::unique_ptr<std::atomic<uint64_t>[]> remaining_deps;
  // One word per instance: (gen << 32) | non-zero once released in gen.
  std::unique_ptr<std::atomic<uint64_t>[]> instances_sent;
  uint64_t factor = 0;
  uint64_t group_size = 0;
  uint64_t num_groups = 0;
  uint32_t deps_per_group = 0;
  uint64_t deps_per_instance = 0;
  bool has_barrier = false;
  bool is_condition = false;
  // Set (for good) before the first one-to-one decrement. Such decrements
  // lower the count without releasing the instances it makes ready, so
  // later decrements must scan the whole ready range, not just their own step.
  std::atomic<bool> direct_seen{false};
};

}  // namespace varek_core
