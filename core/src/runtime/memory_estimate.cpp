#include "runtime/memory_estimate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/compile/graph_compiled.hpp"

namespace varek_core {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
uint64_t mul(uint64_t a, uint64_t b, uint64_t c) { return mul(mul(a, b), c); }

// Per result cell: the boxed pointer, the inline word and the tag.
constexpr uint64_t kCellBytes = 8 + 8 + 1;
// Per (slot, node): the counter entry itself plus its remaining-spawn and
// fan-out words.
constexpr uint64_t kNodeSlotBytes = 128 + 16;
// Per queued completion (40-byte NodeInfo plus the queue's own bookkeeping).
constexpr uint64_t kQueueItemBytes = 64;
// Per queued packet message, and per pooled buffer beside its payload.
constexpr uint64_t kPacketOverhead = 64;

std::string mib(uint64_t bytes) { return fmt::format("{} MiB", (bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0)); }

}  // namespace

uint64_t total_instances(const GraphCompiled& plan) {
  uint64_t f = 0;
  for (const Node& n : plan.graph.nodes) f = add(f, n.factor);
  return f;
}

uint64_t estimate_runtime_bytes(const GraphCompiled& plan, const MemoryInputs& in) {
  const uint64_t s = in.slots;
  const uint64_t f = total_instances(plan);
  const uint64_t n = plan.graph.nodes.size();
  uint64_t bytes = 0;
  // Result map: one cell per slot and instance.
  bytes = add(bytes, mul(s, f, kCellBytes));
  // Dependency counter: per slot, one word per instance and at most one per
  // group (never more groups than instances).
  bytes = add(bytes, mul(s, f, 2 * 8));
  bytes = add(bytes, mul(s, n, kNodeSlotBytes));
  if (plan.graph.post_nodes) {
    uint64_t p = 0;
    for (const Node& node : *plan.graph.post_nodes) p = add(p, node.factor);
    bytes = add(bytes, mul(p, kCellBytes));
  }
  bytes = add(bytes, mul(in.batch_queue_capacity, kQueueItemBytes));
  if (const auto& nc = plan.graph.network_config) {
    // Dropped and finished flags for every frame number of the run (and,
    // for a shard, whether another shard's frame was seen).
    bytes = add(bytes, mul(in.shard_size > 1 ? 3 : 2, add(s, in.max_frames), in.shard_size));
    // Received-index bitmaps, the packet channel and the receive pools.
    bytes = add(bytes, mul(s, (nc->frame_packets + 63) / 64, 8));
    bytes = add(bytes, mul(std::max<uint64_t>(65536, mul(4, nc->frame_packets)), kPacketOverhead));
    bytes = add(bytes, mul(nc->num_sockets, in.recv_pool_size, add(nc->packet_length, kPacketOverhead)));
  }
  return bytes;
}

std::optional<uint64_t> available_memory_bytes() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    std::optional<uint64_t> kib;
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long v = 0;
      if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
        kib = v;
        break;
      }
    }
    std::fclose(f);
    if (kib) return mul(*kib, 1024);
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page));
  return std::nullopt;
}

std::optional<std::string> memory_refusal(uint64_t need, uint64_t available, const MemoryInputs& in,
                                          uint64_t instances) {
  if (need <= available) return std::nullopt;
  const std::string need_text = need == kMax ? std::string("more than 16 EiB") : fmt::format("about {}", mib(need));
  return fmt::format(
      "the runtime needs {} ({} bytes) for {} slots of {} node instances, the completion queue and the packet "
      "buffers, but only {} ({} bytes) of memory is available; lower --slots, the graph's factors or "
      "--batch-queue-capacity",
      need_text, need, in.slots, instances, mib(available), available);
}

}  // namespace varek_core
