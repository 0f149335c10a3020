#pragma once
// Dispatch: turns ready NodeInfo records into scheduler work. Stamps each
// task with its slot's current generation, picks the function, priority and
// worker group, and sends it as a node task (Scheduler::spawn_node, no
// allocation) or, with a function override or prepared arguments and for
// post nodes, as a boxed job.
//
// Called concurrently from resolution threads, workers and the main thread.

#include <optional>
#include <span>
#include <vector>

#include "common/node_info.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {

// Times the call ("Preparation"), records it and sends every task.
void dispatch_nodes(SharedData& sd, std::span<const NodeInfo> tasks);

// Sends every task. `prepared` (per task: an argument list handed to the
// function unchanged) and `overrides` (per task: the function to run) may be
// empty; a task with either goes the boxed way.
void send_to_scheduler(SharedData& sd, std::span<const NodeInfo> tasks,
                       std::span<std::optional<std::vector<varek_types::CmTypes>>> prepared,
                       std::span<const std::optional<NodeFn>> overrides);

// Sends a task again keeping its generation: a task that handed its wait back
// to the scheduler so that other queued work can run first.
void respawn_task(SharedData& sd, const NodeInfo& task, u128 enqueue_ns);

// Sends a task to the scheduler as it is (its generation included).
void spawn_keeping_gen(SharedData& sd, const NodeInfo& task, u128 enqueue_ns);

}  // namespace varek_core
