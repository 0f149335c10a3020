#include "runtime/local_run.hpp"

#include "runtime/dispatch.hpp"
#include "runtime/scratch.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/task_types.hpp"

namespace varek_core {
namespace {

// Newest last. Capacity grows during the first frames and is kept.
std::vector<NodeInfo>& local_queue() { return scratch().local_run; }

}  // namespace

void keep_or_dispatch(SharedData& sd, std::vector<NodeInfo>& tasks, uint32_t gen) {
  if (tasks.empty()) return;
  if (!keeps_local(sd)) {
    dispatch_nodes(sd, tasks);
    tasks.clear();
    return;
  }
  const size_t keep = sd.config.workers == 1 ? tasks.size() : 1;
  // Kept in reverse so that the first task runs first.
  std::vector<NodeInfo>& kept = local_queue();
  for (size_t k = 0; k < keep; ++k) {
    NodeInfo t = tasks[tasks.size() - 1 - k];
    t.gen = gen;
    kept.push_back(t);
  }
  tasks.resize(tasks.size() - keep);
  dispatch_nodes(sd, tasks);
  tasks.clear();
}

void flush_local_run(SharedData& sd) {
  for (const NodeInfo& t : local_queue()) spawn_keeping_gen(sd, t, 0);
  local_queue().clear();
  settle_owed_completions(sd);
}

void drop_local_run() { local_queue().clear(); }

}  // namespace varek_core
