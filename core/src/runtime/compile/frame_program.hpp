#pragma once
// FrameProgram: a whole frame as a list of steps, run by the sole worker
// without counting dependencies or keeping tasks.
//
// With one worker that keeps every task it releases, nothing conditional,
// and edges that are plain (HotNode::plain_successors) or one-to-one into a
// fan-out node they alone feed, the order in which that worker runs a
// frame's tasks depends on the plan alone. The builder replays that worker once (the same
// edge walk, runtime/compile/plain_release.hpp, with counters and a stack of
// its own) and records the order. Running the record then does per task what
// remains of the work: gather the arguments from the predecessors' cells,
// call, store the result. A frame costs one task hand-off and one count-off
// instead of one stack push, pop and countdown per task.
//
// The builder keeps a program only if replaying it is provably the same
// frame: every instance runs exactly once, and every predecessor cell a task
// reads was written by an earlier step (so no step ever waits).
//
// Built once with the runtime, read-only afterwards: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/compile/hot_node.hpp"
#include "runtime/compile/successor_arena.hpp"

namespace varek_core {

// Instances [first, first + count) of `node`, in ascending order.
struct FrameStep {
  uint32_t first = 0;
  uint32_t count = 0;
  uint16_t node = 0;
};

struct FrameProgram {
  std::vector<FrameStep> steps;
  // Tasks the program runs: the slot's pending count, less the received
  // nodes' instances (counted off as their values arrive).
  uint64_t instances = 0;
};

// Past this many steps a frame keeps the general path (a step per instance
// of wide one-to-one pipelines would cost more memory than it saves).
inline constexpr size_t kMaxFrameSteps = size_t{1} << 16;

struct FrameProgramInputs {
  std::span<const HotNode> hot;  // per main node, cells assigned
  std::span<const HotGroupRead> group_reads;
  const SuccessorArena* arena = nullptr;
  std::span<const uint64_t> factors;         // per main node
  std::span<const uint16_t> start_nodes;     // in start order
  uint64_t pending_tasks_per_frame = 0;      // what a frame must run
  bool bulk_ranges = true;                   // the worker keeps released ranges as one task (fan-out bulk on)
};

// The program of the sole worker's frame, or nothing when the plan does not
// allow one (a node that is not simple or has other edges, an instance run
// twice or never, a read before its write, too many steps).
// The caller checks the runtime's side: one worker keeping its tasks, no
// condition nodes, no timing or records; for network frames the packet node
// is a received node.
// `received_nodes`: nodes whose values are in place before the program runs
// (the packet node of a network frame): not steps; what they release comes
// first.
std::optional<FrameProgram> build_frame_program(const FrameProgramInputs& in,
                                                std::span<const uint16_t> received_nodes = {});

}  // namespace varek_core
