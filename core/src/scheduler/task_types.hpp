#pragma once
// Values shared by both schedulers and their callers: task descriptors. A
// worker's identity is its ThreadRole.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/node_info.hpp"
#include "common/thread_role.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

using u128 = unsigned __int128;
using varek_types::NodeFn;

// Identity of a boxed task for its scheduler record.
struct TaskMeta {
  uint64_t slot = 0;
  uint16_t task_id = 0;  // node id
  uint64_t index = 0;    // first instance index
};

// One node task (Scheduler::spawn_node). Trivially copyable: it travels by value
// through the scheduler's channels, so spawning it allocates nothing.
struct NodeTaskDesc {
  u128 enqueue_ns = 0;  // ns from the scheduler epoch to dispatch
  uint64_t job_id = 0;  // written by spawn_node
  NodeFn function = nullptr;
  NodeInfo task{};
  bool record = false;  // produce a scheduler record for this task
};
static_assert(std::is_trivially_copyable_v<NodeTaskDesc>);

// Runs a typed node task on a worker. Invoking a std::function does not allocate.
using NodeExecutor = std::function<void(const NodeTaskDesc&)>;

// Nanoseconds from `epoch` to now on the monotonic clock; 0 before the epoch.
inline u128 nanos_since(std::chrono::steady_clock::time_point epoch) {
  auto d = std::chrono::steady_clock::now() - epoch;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<u128>(ns) : 0;
}

}  // namespace varek_core
