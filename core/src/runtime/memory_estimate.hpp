#pragma once
// What the runtime's tables will take, estimated before any of them is
// allocated, so that a graph too large for the machine is refused with a
// message instead of dying in an allocation (or paging) half-way through.

#include <cstdint>
#include <optional>
#include <string>

namespace varek_core {

struct GraphCompiled;

// Settings besides the graph that size allocations.
struct MemoryInputs {
  uint64_t slots = 1;
  uint64_t max_frames = 1;
  uint64_t batch_queue_capacity = 65536;
  uint64_t recv_pool_size = 1024;
  uint64_t shard_size = 1;  // instances sharing the frame numbers (FrameShard::size)
};

// Bytes the per-slot tables, the result maps and the queues need; a little
// generous, saturating at UINT64_MAX.
uint64_t estimate_runtime_bytes(const GraphCompiled& plan, const MemoryInputs& in);

// Memory the system can still give: MemAvailable of /proc/meminfo, else the
// free physical pages; absent when neither can be read.
std::optional<uint64_t> available_memory_bytes();

// The refusal text when `need` exceeds `available`, else nothing.
std::optional<std::string> memory_refusal(uint64_t need, uint64_t available, const MemoryInputs& in,
                                          uint64_t instances);

// Node instances of the main graph (the sum of the factors).
uint64_t total_instances(const GraphCompiled& plan);

}  // namespace varek_core
