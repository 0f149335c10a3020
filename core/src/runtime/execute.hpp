#pragma once
// Task execution on workers: stale check, argument gathering, the call,
// timing, result storage, and reporting the completion (worker-side
// successor resolution or a push to the resolution threads).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/node_info.hpp"
#include "graph/graph.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {

// Outcome of collecting one value or argument list.
enum class Gather : uint8_t {
  Ok,         // collected (missing positions left at their template value)
  Abandoned,  // the slot moved on or the run is shutting down
  Deferred,   // the wait was handed back to the scheduler (task re-sent)
};

// How a wait for a missing result may end.
struct WaitPolicy {
  bool gen_check = false;  // give up when the slot's generation differs from `gen`
  uint32_t gen = 0;
  bool may_defer = false;  // a worker may hand the task back instead of parking
  // Do not wait at all: a missing result ends the gathering with Deferred
  // (resolution threads retry later instead of stalling the loop).
  bool no_wait = false;
};

// The body of one task (typed or boxed): stale check, run, follow inline
// continuations. `prepared` is the prepared argument list of a post-node task.
void run_task(SharedData& sd, NodeInfo task, NodeFn fn, u128 enqueue_ns,
              std::vector<varek_types::CmTypes>* prepared);

// Runs one instance; returns the inline continuation, if any.
std::optional<NodeInfo> execute_single_task(SharedData& sd, const NodeInfo& task, NodeFn fn, u128 enqueue_ns,
                                            std::vector<varek_types::CmTypes>* prepared);
// Runs instances index .. index+count-1, then resolves successors once.
std::optional<NodeInfo> execute_bulk_task(SharedData& sd, const NodeInfo& task, NodeFn fn);

// Resolves the successors of a completed task on the calling thread.
std::optional<NodeInfo> worker_resolve_successors(SharedData& sd, const NodeInfo& done);

// Turns the ready instances of one edge into tasks appended to `out`
// (fan-out bulk tasks, coalesced barrier runs or single tasks).
void make_tasks_for_edge(SharedData& sd, const SuccEdge& edge, const NodeInfo& done,
                         std::span<const uint64_t> ready, std::vector<NodeInfo>& out);

// Pushes a completion to the resolution threads; dropped once the run is over.
void push_completion(SharedData& sd, const NodeInfo& info);

// Fills `args` (already holding the plan's template) for instance `index` of
// `node` in `slot`, released by predecessor instance `pred_index`.
Gather build_node_args(SharedData& sd, uint16_t node, const ArgCacheEntry& plan, std::vector<varek_types::CmTypes>& args,
                       uint64_t slot, uint64_t index, uint64_t pred_index, const WaitPolicy& wait);

// Appends the value(s) one argument contributes (post nodes, the index
// function, conditional arguments). Waits have no generation check.
Gather collect_arg_result(SharedData& sd, const Arg& arg, uint16_t node, uint64_t index, uint64_t expected_count,
                          uint64_t slot, uint64_t releasing_index, std::vector<varek_types::CmTypes>& out,
                          const WaitPolicy& wait = WaitPolicy{});

// Reads result cell (slot, node, index), waiting with spin, yield and park
// stages. Returns Ok with `found` telling whether a value was obtained.
Gather spin_wait_for_result(SharedData& sd, uint64_t slot, uint64_t node, uint64_t index, const WaitPolicy& wait,
                            varek_types::CmTypes& out, bool& found);

}  // namespace varek_core
