#pragma once
// Per-thread scratch buffers of the engine. Each thread that runs engine code
// gets its own set on first use and keeps it for its lifetime, so the hot
// paths reuse capacity instead of allocating.
//
// A worker that waits for a result may run one other queued job nested on
// its stack (help_while_waiting). The nested job must not touch the buffers
// the waiting job is filling, so argument lists are kept per nesting depth;
// nested jobs never wait with help, so two depths are enough.

#include <cstdint>
#include <vector>

#include "common/node_info.hpp"
#include "runtime/compile/arg_templates.hpp"
#include "runtime/compile/hot_node.hpp"
#include "runtime/task_stack.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

inline constexpr int kMaxExecDepth = 2;

// Nesting depth of task execution on this thread (0: called by the scheduler).
inline thread_local int EXEC_DEPTH = 0;

// The task this thread is running (null outside a task): which slot and
// frame generation a node call belongs to, for diagnostics and the tests'
// call log. Set once per run_task entry; the pointee is run_task's own task,
// updated in place as the worker moves on to kept or continued tasks.
inline thread_local const NodeInfo* RUNNING_TASK = nullptr;
inline const NodeInfo* running_task() { return RUNNING_TASK; }

// Argument lists, one per nesting depth (initial capacity 16).
struct ArgBuffers {
  ArgBuffers() {
    for (auto& b : lists) b.reserve(16);
    for (auto& b : values) b.reserve(16);
  }
  std::vector<varek_types::CmTypes> lists[kMaxExecDepth];
  std::vector<varek_types::CmTypes> values[kMaxExecDepth];  // several results of one argument
  // Simple nodes' lists (HotNode::simple): every position None between calls.
  varek_types::CmTypes hot[kMaxExecDepth][kMaxHotArgs];
};

// Worker-side successor resolution: ready instance indexes and the tasks made from them.
struct WorkerResolutionBuffers {
  WorkerResolutionBuffers() {
    ready.reserve(32);
    tasks.reserve(32);
  }
  std::vector<uint64_t> ready;
  std::vector<NodeInfo> tasks;
};

// Batch processing on resolution threads.
struct BatchInnerBuffers {
  BatchInnerBuffers() {
    batch.reserve(256);
    ready.reserve(16);
    pending.reserve(256);
    cond_args.reserve(16);
    cond_values.reserve(4);
  }
  std::vector<NodeInfo> batch;
  std::vector<uint64_t> ready;
  std::vector<NodeInfo> pending;  // tasks waiting for dispatch
  std::vector<varek_types::CmTypes> cond_args;
  std::vector<varek_types::CmTypes> cond_values;
};
// Everything a thread's engine code reuses, in one place.
struct ThreadScratch {
  ArgBuffers args;
  WorkerResolutionBuffers resolve[kMaxExecDepth];  // per nesting depth
  BatchInnerBuffers batch;                         // resolution threads
  NodeArgTemplates templates;                      // ready-made argument lists
  TaskStack local_run;                             // tasks a worker keeps (runtime/local_run.hpp)
  std::vector<NodeInfo> local_next;                // kept start tasks of frames it started, run after those
  // Completions of kept tasks not yet counted off their slot (one slot at a time).
  uint64_t owed_slot = 0;
  uint64_t owed_count = 0;
};

// Reached through a plain pointer: a thread_local object with a constructor
// is reached through a TLS-init call on every access, which shows on the
// per-task path. Made on first use, freed when the thread ends.
inline thread_local ThreadScratch* THREAD_SCRATCH = nullptr;
ThreadScratch& make_thread_scratch();
inline ThreadScratch& scratch() {
  ThreadScratch* s = THREAD_SCRATCH;
  return s != nullptr ? *s : make_thread_scratch();
}

}  // namespace varek_core
