#include "runtime/execute.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>

#include "common/cpu_relax.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "graph/pred_requirement.hpp"
#include "runtime/compile/arg_templates.hpp"
#include "runtime/compile/plain_release.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/local_run.hpp"
#include "runtime/run_observer.hpp"
#include "runtime/scratch.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::execute";

using varek_types::CmTypes;

// Threads that park ask for a 1 ns timer slack once: with the default 50 us
// slack a 100 ns sleep lasts ~70 us.
thread_local bool TIMER_SLACK_LOWERED = false;

void park_for(uint64_t ns) {
  if (!TIMER_SLACK_LOWERED) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    TIMER_SLACK_LOWERED = true;
  }
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// Scratch set of the running task: 0 for a task the scheduler started, 1 for
// one run nested while another waits (resolution threads use set 0).
int exec_depth_index() { return std::clamp(EXEC_DEPTH - 1, 0, kMaxExecDepth - 1); }

// Whether instance `j` of a predecessor with factor `f` names a real cell.
bool valid_instance(int64_t j, uint64_t f) { return j >= 0 && static_cast<uint64_t>(j) < f; }

const LockFreeResultMap& frame_results(const SharedData& sd) { return *sd.results.frame; }

// Reads one predecessor cell for argument gathering; Missing leaves the
// position at its template value.
Gather read_cell(SharedData& sd, uint64_t slot, uint16_t pred, int64_t j, uint64_t pred_factor, const WaitPolicy& wait,
                 CmTypes& out, bool& found) {
  found = false;
  if (!valid_instance(j, pred_factor)) return Gather::Ok;  // no such cell: nothing to wait for
  return spin_wait_for_result(sd, slot, pred, static_cast<uint64_t>(j), wait, out, found);
}

// Resolution of a completed task that must go to the resolution threads: one
// completion per instance, so conditional successors see each arrival.
void push_completions(SharedData& sd, const NodeInfo& done) {
  NodeInfo one = done;
  one.count = 1;
  for (uint64_t k = 0; k < done.count; ++k) {
    one.index = done.index + k;
    push_completion(sd, one);
  }
}

// Completes the instances [task.index, task.index + count) of a bulk task.
std::optional<NodeInfo> finish_range(SharedData& sd, const NodeInfo& task, uint64_t count) {
  if (count == 0) return std::nullopt;
  NodeInfo done = task;
  done.count = count;
  if (sd.cache.resolve_on_worker[task.node]) return worker_resolve_successors(sd, done);
  push_completions(sd, done);
  return std::nullopt;
}

// A gathering that did not complete: a stale task is dropped, a deferred one
// goes back to the scheduler.
std::optional<NodeInfo> gather_failed(SharedData& sd, const NodeInfo& task, u128 enqueue_ns, Gather g) {
  if (g == Gather::Abandoned) {
    VDEBUG_PRINT("Stale task dropped during arg collection: node {} slot {} index {} gen {}", task.node, task.slot,
                 task.index, task.gen);
    return std::nullopt;
  }
  respawn_task(sd, task, enqueue_ns);
  return std::nullopt;
}

// The arguments of a simple node (HotNode::simple) into `list`, from its line
// alone: the values build_node_args gives.
// `cells`: the task's slot of the frame results.
[[gnu::always_inline]] inline Gather build_simple_args(SharedData& sd, const HotNode& hot, CmTypes* list,
                                                     const NodeInfo& task, const LockFreeResultMap::SlotView& cells) {
  bool found = false;
  for (uint32_t k = 0; k < hot.arg_count; ++k) {
    const HotArg& a = hot.args[k];
    CmTypes& out = list[a.pos];
    switch (a.kind) {
      case HotArg::Index:
        out = CmTypes::Usize(task.index);
        break;
      case HotArg::Workers:
        out = CmTypes::Usize(sd.config.workers);
        break;
      case HotArg::None:
        break;  // the list holds None between calls
      case HotArg::Const:
        out = sd.cache.hot_constants[static_cast<size_t>(a.offset)];
        break;
      case HotArg::Res:
      case HotArg::ResGrouped: {
        const int64_t j = a.pred_instance(task.index, sd.cache.hot_group_reads.data());
        if (!valid_instance(j, a.pred_factor)) break;
        // Published before its completion counted: normally there at once.
        if (cells.try_get(a.pred_cell + static_cast<uint64_t>(j), out)) break;
        const WaitPolicy wait{true, task.gen, true};
        const Gather g = spin_wait_for_result(sd, task.slot, a.pred, static_cast<uint64_t>(j), wait, out, found);
        if (g != Gather::Ok) {
          for (uint32_t r = 0; r < hot.arg_count; ++r) list[r] = CmTypes::None();
          return g;
        }
        break;
      }
    }
  }
  return Gather::Ok;
}

// Keeps instances [first, first + count) of `node` on the worker's stack:
// one bulk task for a simple node (its arguments never depend on the
// releasing instance), else one task per instance, the first on top.
void keep_range(TaskStack& kept, const SharedData& sd, const NodeInfo& done, uint16_t node, uint64_t first,
                uint64_t count, uint32_t gen) {
  const bool bulk = count > 1 && sd.cache.hot[node].simple && !sd.config.no_fanout_bulk;
  for (uint64_t k = bulk ? 1 : count; k-- > 0;)
    kept.push(done.slot, first + k, bulk ? count : 1, done.index, gen, node);
}

// The successors of completed instances over plain edges
// (HotNode::plain_successors), kept by this worker with the first edge's
// tasks on top: what make_tasks_for_edge, keep_or_dispatch and
// count_off_completions do for them, written in place. A bulk task
// (done.count > 1) only with one worker, which keeps everything.
[[gnu::always_inline]] inline void keep_plain_successors(SharedData& sd, std::span<const SuccEdge> edges,
                                                         const NodeInfo& done, uint32_t gen) {
  ThreadScratch& ts = scratch();
  TaskStack& kept = ts.local_run;
  MultiThreadedCounter& counter = *sd.exec.counter;
  release_plain_successors(
      edges, done.index, done.count,
      [&](const SuccEdge& e, uint64_t amount) {
        return counter.count_down_whole(done.slot, e.successor, gen, amount, e.whole_count,
                                        sd.cache.sole_counting_thread);
      },
      [&](uint16_t node, uint64_t first, uint64_t count) { keep_range(kept, sd, done, node, first, count, gen); });
  if (ts.owed_count != 0 && ts.owed_slot != done.slot) settle_owed_completions(sd);
  ts.owed_slot = done.slot;
  ts.owed_count += done.count;
}

// Whether this worker keeps the successors of `done` in place
// (keep_plain_successors): plain edges, and one worker, or one successor
// released by one arrival.
bool keeps_plain_successors(const SharedData& sd, const NodeInfo& done, const HotNode& hot) {
  return hot.plain_successors != HotNode::kNotPlain && keeps_local(sd) &&
         (sd.config.workers == 1 ||
          (done.count == 1 && hot.succ_count <= 1 && hot.plain_successors == HotNode::kPlainOne));
}

std::span<const SuccEdge> successor_edges(const SharedData& sd, const HotNode& hot) {
  return {sd.cache.arena().edges.data() + hot.succ_begin, hot.succ_count};
}

// Stores the result of a single task and resolves or reports its completion.
// The common case, successors kept in place, runs here without a call.
[[gnu::always_inline]] inline std::optional<NodeInfo> finish_single_task(SharedData& sd, const NodeInfo& task,
                                                                        const HotNode& hot, CmTypes result,
                                                                        const RunObservers* obs, uint64_t t0) {
  if (obs) [[unlikely]]
    obs->task_finished(task, t0, obs->clock());
  // A task whose frame ended while it ran must not write into the next frame.
  const bool current = sd.slot_data.gen32(task.slot) == task.gen;
  if (hot.store_result && current) {
    if (hot.simple) {
      sd.results.frame->set_cell(task.slot, hot.cell + task.index, std::move(result));
    } else {
      sd.results.frame->set(task, std::move(result));
    }
  }
  if (hot.resolve_on_worker) {
    // The generation cannot move on while this task runs: its completion is
    // not counted off yet, so the frame cannot end.
    if (current && keeps_plain_successors(sd, task, hot)) {
      keep_plain_successors(sd, successor_edges(sd, hot), task, task.gen);
      return std::nullopt;
    }
    return worker_resolve_successors(sd, task);
  }
  push_completion(sd, task);
  return std::nullopt;
}

}  // namespace

Gather spin_wait_for_result(SharedData& sd, uint64_t slot, uint64_t node, uint64_t index, const WaitPolicy& wait,
                            CmTypes& out, bool& found) {
  const LockFreeResultMap& map = frame_results(sd);
  found = false;
  if (map.try_get(slot, node, index, out)) {
    found = true;
    return Gather::Ok;
  }
  if (slot >= map.num_slots() || node >= map.num_nodes() || index >= map.node_factor(node)) return Gather::Ok;
  if (wait.no_wait) return Gather::Deferred;
  const uint64_t spin = sd.config.spin_wait_spin_iters;
  const uint64_t yield = sd.config.spin_wait_yield_iters;
  Scheduler& sched = *sd.exec.scheduler;
  const bool worker = is_worker();
  for (uint64_t i = 1;; ++i) {
    if (sd.shutdown.load(std::memory_order_acquire)) return Gather::Abandoned;
    if (wait.gen_check && sd.slot_data.gen32(slot) != wait.gen) {
      // With one slot a moved-on generation does not abandon the gathering.
      return sd.config.single_slot ? Gather::Ok : Gather::Abandoned;
    }
    if (i < spin) {
      cpu_relax();
    } else {
      // Past the spin stage, keep the run moving: the result may come from
      // a job queued behind this one on this worker. The outermost task runs
      // queued jobs nested (custom scheduler); nested tasks, and tasks of the
      // pool (which may resume on another thread), hand their wait back.
      bool helped = false;
      // The result may come from a task this worker kept for itself.
      if (worker) flush_local_run(sd);
      if (worker && wait.may_defer) {
        if (EXEC_DEPTH <= 1 && sched.helps_in_place()) {
          helped = sched.help_while_waiting();
        } else {
          return Gather::Deferred;
        }
      }
      if (!helped) {
        if (i < yield) {
          sched_yield();
        } else {
          park_for(sd.config.spin_wait_park_ns);
        }
      }
    }
    if (map.try_get(slot, node, index, out)) {
      found = true;
      return Gather::Ok;
    }
  }
}

Gather build_node_args(SharedData& sd, uint16_t /*node*/, const ArgCacheEntry& plan, std::vector<CmTypes>& args,
                       uint64_t slot, uint64_t i, uint64_t pred_index, const WaitPolicy& wait) {
  for (size_t k = 0; k < plan.object_positions.size(); ++k) {
    const auto& values = plan.object_values[k];
    args[plan.object_positions[k]] = values[i % values.size()];
  }
  for (size_t pos : plan.index_positions) args[pos] = CmTypes::Usize(i);
  for (size_t pos : plan.worker_positions) args[pos] = CmTypes::Usize(sd.config.workers);

  const size_t n = std::min(plan.pred_positions.size(), plan.res_preds.size());
  size_t shift = 0;  // entries added by earlier multi-index arguments
  CmTypes value;
  bool found = false;
  for (size_t k = 0; k < n; ++k) {
    const size_t pos = plan.pred_positions[k] + shift;
    const ResPredCache& rp = plan.res_preds[k];
    if (rp.is_dependency_only) {
      args[pos] = CmTypes::None();
      continue;
    }
    const size_t m = rp.indexes.size();
    if (m == 0) continue;
    const uint64_t f = rp.pred_factor;
    if (m == 1 || m == rp.node_factor) {
      int64_t j;
      if (m == 1) {
        j = single_index_read(i, rp.indexes[0], f, rp.node_group_size, rp.pred_group_size, rp.table_group_by);
      } else {
        if (f == 0) fatal("Predecessor factor is 0 - check your graph configuration");
        j = static_cast<int64_t>(pred_index % f);
      }
      const Gather g = read_cell(sd, slot, rp.pred, j, f, wait, value, found);
      if (g != Gather::Ok) return g;
      args[pos] = found ? std::move(value) : plan.template_args[plan.pred_positions[k]];
      continue;
    }
    // Several indexes, not one per instance: the argument becomes m values.
    auto& values = scratch().args.values[exec_depth_index()];
    values.clear();
    bool all = true;
    for (int64_t d : rp.indexes) {
      const int64_t j = Graph::find_pred_index(static_cast<int64_t>(i), d, f);
      const Gather g = read_cell(sd, slot, rp.pred, j, f, wait, value, found);
      if (g != Gather::Ok) {
        values.clear();
        return g;
      }
      if (!found) {
        all = false;
        break;
      }
      values.push_back(std::move(value));
    }
    if (all) {
      args[pos] = std::move(values[0]);
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(pos + 1), std::make_move_iterator(values.begin() + 1),
                  std::make_move_iterator(values.end()));
      shift += m - 1;
    } else {
      args[pos] = plan.template_args[plan.pred_positions[k]];
    }
    values.clear();
  }
  return Gather::Ok;
}

Gather collect_arg_result(SharedData& sd, const Arg& arg, uint16_t node, uint64_t i, uint64_t expected_count,
                          uint64_t slot, uint64_t releasing_index, std::vector<CmTypes>& out, const WaitPolicy& wait) {
  using varek_types::Tag;
  const CmTypes& v = arg.value;
  switch (v.tag()) {
    case Tag::Ref: {
      const uint64_t k = v.as_word();
      if (k == 0) {
        out.push_back(CmTypes::Usize(i));
      } else if (k == 1) {
        out.push_back(CmTypes::Usize(sd.config.workers));
      } else {
        const auto& objects = sd.cache.objects();
        if (k < objects.size() && !objects[k].empty()) {
          const auto& vals = objects[k];
          out.push_back(vals.size() == 1 ? vals[0] : vals[i % vals.size()]);
        }
      }
      return Gather::Ok;
    }
    case Tag::Res: {
      if (!arg.pred_node) return Gather::Ok;
      const auto& nodes = sd.graph().nodes;
      const uint16_t p = *arg.pred_node;
      if (p >= nodes.size()) return Gather::Ok;
      const uint64_t f = nodes[p].factor;
      const size_t m = arg.indexes.size();
      if (m == 0) return Gather::Ok;
      CmTypes value;
      bool found = false;
      if (m == 1 || m == expected_count) {
        int64_t j;
        if (m == 1) {
          std::optional<uint64_t> node_gs = node < nodes.size() ? nodes[node].group_size : std::nullopt;
          std::optional<uint64_t> table;
          if (arg.group_by && !arg.indexes.empty()) table = arg.group_by;
          j = single_index_read(i, arg.indexes[0], f, node_gs, nodes[p].group_size, table);
        } else {
          if (f == 0) fatal("Predecessor factor is 0 - check your graph configuration");
          j = static_cast<int64_t>(releasing_index % f);
        }
        const Gather g = read_cell(sd, slot, p, j, f, wait, value, found);
        if (g != Gather::Ok) return g;
        if (found) out.push_back(std::move(value));
        return Gather::Ok;
      }
      const size_t before = out.size();
      for (int64_t d : arg.indexes) {
        const int64_t j = Graph::find_pred_index(static_cast<int64_t>(i), d, f);
        const Gather g = read_cell(sd, slot, p, j, f, wait, value, found);
        if (g != Gather::Ok || !found) {
          out.resize(before);
          return g;
        }
        out.push_back(std::move(value));
      }
      return Gather::Ok;
    }
    case Tag::Barrier:
      return Gather::Ok;
    case Tag::Dep:
      out.push_back(CmTypes::None());
      return Gather::Ok;
    default:
      out.push_back(v);
      return Gather::Ok;
  }
}

void push_completion(SharedData& sd, const NodeInfo& info) {
  CompletionQueue& q = *sd.completions.queue;
  for (uint32_t spins = 0; !q.try_push(info); ++spins) {
    if (sd.shutdown.load(std::memory_order_acquire) || sd.all_frames_done()) return;
    if (spins < 64) {
      cpu_relax();
    } else {
      sd.completions.wake.notify_all();  // a full queue needs its consumers awake
      sched_yield();
    }
  }
  sd.completions.wake.notify_all();
}

void make_tasks_for_edge(SharedData& sd, const SuccEdge& edge, const NodeInfo& done, std::span<const uint64_t> ready,
                         std::vector<NodeInfo>& out) {
  if (ready.empty()) return;
  const uint16_t succ = edge.successor;
  NodeInfo t;
  t.slot = done.slot;
  t.pred_index = done.index;
  t.gen = 0;
  t.node = succ;
  const RuntimeConfig& cfg = sd.config;
  const uint64_t workers = cfg.workers;
  if (edge.successor_is_fanout && !cfg.no_fanout_bulk && (!cfg.inline_continuation || workers == 1)) {
    // Count the ready instances; the call that completes the successor's
    // factor emits the bulk tasks covering all of it.
    const uint64_t r = sd.cache.nodes()[succ].factor;
    const uint32_t gen = sd.slot_data.gen32(done.slot);
    std::atomic<uint64_t>& word = sd.slot_data.fanout_counters[done.slot * sd.slot_data.num_nodes + succ];
    uint64_t old = word.load(std::memory_order_acquire);
    uint64_t before = 0;
    for (;;) {
      before = stamp_of(old) == gen ? count_of(old) : 0;
      const uint64_t after = std::min<uint64_t>(before + ready.size(), UINT32_MAX);
      if (word.compare_exchange_weak(old, stamp_word(gen, static_cast<uint32_t>(after)), std::memory_order_acq_rel))
        break;
    }
    if (before < r && before + ready.size() >= r) {
      const uint64_t k = std::max<uint64_t>(1, std::min<uint64_t>(r, workers));
      uint64_t start = 0;
      for (uint64_t b = 0; b < k; ++b) {
        const uint64_t len = r / k + (b < r % k ? 1 : 0);
        t.index = start;
        t.count = len;
        out.push_back(t);
        start += len;
      }
    }
    return;
  }
  if (cfg.coalesce_barriers && workers > 0 && ready.size() > workers) {
    bool contiguous = true;
    for (size_t k = 1; k < ready.size() && contiguous; ++k) contiguous = ready[k] == ready[k - 1] + 1;
    if (contiguous) {
      const uint64_t len = ready.size();
      uint64_t start = ready.front();
      for (uint64_t b = 0; b < workers; ++b) {
        const uint64_t n = len / workers + (b < len % workers ? 1 : 0);
        t.index = start;
        t.count = n;
        out.push_back(t);
        start += n;
      }
      return;
    }
  }
  t.count = 1;
  for (uint64_t j : ready) {
    t.index = j;
    out.push_back(t);
  }
}

std::optional<NodeInfo> worker_resolve_successors(SharedData& sd, const NodeInfo& done) {
  const uint32_t gen = sd.slot_data.gen32(done.slot);
  if (done.gen != gen) return std::nullopt;  // the frame is gone; nothing to count off

  const HotNode& hot = sd.cache.hot[done.node];
  const SuccEdge* edges = sd.cache.arena().edges.data() + hot.succ_begin;
  if (keeps_plain_successors(sd, done, hot)) {
    keep_plain_successors(sd, successor_edges(sd, hot), done, gen);
    return std::nullopt;
  }
  const int depth = exec_depth_index();
  WorkerResolutionBuffers& bufs = scratch().resolve[depth];
  bufs.tasks.clear();
  MultiThreadedCounter& counter = *sd.exec.counter;
  for (const SuccEdge& edge : std::span<const SuccEdge>(edges, hot.succ_count)) {
    if ((edge.direct || edge.successor_reads_releasing) && done.count > 1) {
      // A one-to-one edge releases one named instance per arrival, and a
      // successor that reads its releasing instance must learn which one:
      // a bulk task's instances arrive one by one (counted as a block, the
      // counter would release the wrong instances and never the right ones,
      // or name one releasing instance for all).
      const uint64_t lo = std::max<uint64_t>(done.index, edge.low);
      const uint64_t hi = std::min<uint64_t>(done.index + done.count, edge.high);
      NodeInfo one = done;
      one.count = 1;
      for (uint64_t x = lo; x < hi; ++x) {
        if (!edge.listens(x)) continue;
        one.index = x;
        if (edge.sole_arrival) {
          bufs.ready.assign(1, edge.direct ? edge.direct_instance(x) : 0);
          make_tasks_for_edge(sd, edge, one, bufs.ready, bufs.tasks);
          continue;
        }
        std::optional<uint64_t> direct;
        if (edge.direct) direct = edge.direct_instance(x);
        counter.decrease_and_get_ready_into(done.slot, edge.successor, gen, edge.group_of(x), 1, direct, bufs.ready);
        make_tasks_for_edge(sd, edge, one, bufs.ready, bufs.tasks);
      }
      continue;
    }
    // Only the part of the task's range that the edge listens to counts.
    uint64_t amount = done.count;
    if (!edge.listens_all()) {
      const uint64_t lo = std::max<uint64_t>(done.index, edge.low);
      const uint64_t hi = std::min<uint64_t>(done.index + done.count, edge.high);
      if (!edge.listens(done.index) && done.count <= 1) continue;
      amount = hi > lo ? hi - lo : 0;
      if (amount == 0) continue;
    }
    if (edge.group_divisor != 0 && done.count > 1) {
      // A bulk task may span several successor groups: each group gets the
      // arrivals of its own predecessor instances.
      const uint64_t lo = std::max<uint64_t>(done.index, edge.low);
      const uint64_t hi = std::min<uint64_t>(done.index + done.count, edge.high);
      for (uint64_t x = lo; x < hi;) {
        const uint64_t g = (x - edge.low) / edge.group_divisor;
        const uint64_t end = std::min<uint64_t>(hi, edge.low + (g + 1) * edge.group_divisor);
        counter.decrease_and_get_ready_into(done.slot, edge.successor, gen, g, end - x, std::nullopt, bufs.ready);
        make_tasks_for_edge(sd, edge, done, bufs.ready, bufs.tasks);
        x = end;
      }
      continue;
    }
    if (edge.sole_arrival) {
      bufs.ready.assign(1, edge.direct ? edge.direct_instance(done.index) : 0);
      make_tasks_for_edge(sd, edge, done, bufs.ready, bufs.tasks);
      continue;
    }
    const std::optional<uint64_t> group = edge.group_of(std::max<uint64_t>(done.index, edge.low));
    std::optional<uint64_t> direct;
    if (edge.direct) direct = edge.direct_instance(done.index);
    counter.decrease_and_get_ready_into(done.slot, edge.successor, gen, group, amount, direct, bufs.ready);
    make_tasks_for_edge(sd, edge, done, bufs.ready, bufs.tasks);
  }
  std::optional<NodeInfo> continuation;
  if (keeps_local(sd)) {
    keep_or_dispatch(sd, bufs.tasks, gen);
  } else {
    if (sd.config.inline_continuation && !bufs.tasks.empty()) {
      continuation = bufs.tasks.back();
      continuation->gen = gen;
      bufs.tasks.pop_back();
    }
    dispatch_nodes(sd, bufs.tasks);
  }
  bufs.tasks.clear();
  // Last: once the count is off, the frame may complete (and restart) at once.
  count_off_completions(sd, done);
  return continuation;
}

std::optional<NodeInfo> execute_single_task(SharedData& sd, const NodeInfo& task, NodeFn fn, u128 enqueue_ns,
                                            std::vector<CmTypes>* prepared) {
  // Post-node tasks are neither timed nor recorded.
  const RunObservers* obs = task.is_post ? nullptr : sd.telemetry.observers.get();
  uint64_t t0 = 0;
  if (obs) [[unlikely]] {
    t0 = obs->clock();
    obs->task_started(task, enqueue_ns, t0);
  }

  const int depth = exec_depth_index();
  ThreadScratch& ts = scratch();
  CmTypes result;
  if (!prepared && !task.is_post) {
    const HotNode& hot = sd.cache.hot[task.node];
    if (hot.simple) {
      CmTypes* list = ts.args.hot[depth];
      const Gather g = build_simple_args(sd, hot, list, task, sd.results.frame->slot_view(task.slot));
      if (g != Gather::Ok) return gather_failed(sd, task, enqueue_ns, g);
      result = fn(std::span<const CmTypes>(list, hot.arg_count));
      for (uint32_t k = 0; k < hot.arg_count; ++k) list[k] = CmTypes::None();
      return finish_single_task(sd, task, hot, std::move(result), obs, t0);
    }
  }
  std::vector<CmTypes>* args = prepared;
  std::vector<CmTypes>& own_list = ts.args.lists[depth];
  if (!args) {
    const NodeCacheEntry& e = sd.cache.nodes()[task.node];
    const ArgCacheEntry& plan = e.arg_cache;
    if (e.use_arg_template && depth == 0) {
      args = &ts.templates.get(sd.cache.plan->plan_id, task.node, sd.cache.plan->node_count, plan);
    } else {
      own_list.assign(plan.template_args.begin(), plan.template_args.end());
      args = &own_list;
    }
    const WaitPolicy wait{true, task.gen, true};
    const Gather g = build_node_args(sd, task.node, plan, *args, task.slot, task.index, task.pred_index, wait);
    if (g != Gather::Ok) {
      own_list.clear();
      return gather_failed(sd, task, enqueue_ns, g);
    }
  }

  result = fn(std::span<const CmTypes>(args->data(), args->size()));
  if (args == &own_list) own_list.clear();

  if (task.is_post) {
    NodeInfo cell = task;
    cell.slot = 0;
    sd.results.post->set(cell, std::move(result));
    push_completion(sd, task);
    return std::nullopt;
  }
  return finish_single_task(sd, task, sd.cache.hot[task.node], std::move(result), obs, t0);
}

// Instance task.index + k of a bulk task could not gather its arguments: a
// stale task stops, a deferred one hands the rest back and completes the
// instances already run.
std::optional<NodeInfo> bulk_gather_failed(SharedData& sd, const NodeInfo& task, uint64_t k, Gather g) {
  if (g == Gather::Abandoned) {
    VDEBUG_PRINT("Stale task dropped during arg collection: node {} slot {} index {} gen {}", task.node, task.slot,
                 task.index + k, task.gen);
    return std::nullopt;
  }
  NodeInfo rest = task;
  rest.index = task.index + k;
  rest.count = task.count - k;
  respawn_task(sd, rest, 0);
  return finish_range(sd, task, k);
}

// A bulk task of a simple node (HotNode::simple): each instance gathers its
// arguments from the node's line, as execute_single_task does.
template <class Timer>
std::optional<NodeInfo> run_simple_bulk_instances(SharedData& sd, const NodeInfo& task, const HotNode& hot, NodeFn fn,
                                                  Timer& timer) {
  CmTypes* list = scratch().args.hot[exec_depth_index()];
  const LockFreeResultMap::SlotView cells = sd.results.frame->slot_view(task.slot);
  NodeInfo one = task;
  one.count = 1;
  for (uint64_t k = 0; k < task.count; ++k) {
    one.index = task.index + k;
    const Gather g = build_simple_args(sd, hot, list, one, cells);
    if (g != Gather::Ok) return bulk_gather_failed(sd, task, k, g);
    CmTypes result = fn(std::span<const CmTypes>(list, hot.arg_count));
    for (uint32_t r = 0; r < hot.arg_count; ++r) list[r] = CmTypes::None();
    timer.finished(one);
    if (hot.store_result && sd.slot_data.gen32(task.slot) == task.gen)
      cells.set(hot.cell + one.index, std::move(result));
  }
  return finish_range(sd, task, task.count);
}

std::optional<NodeInfo> execute_simple_bulk_task(SharedData& sd, const NodeInfo& task, const HotNode& hot, NodeFn fn) {
  // Observed instance by instance: one ends where the next begins.
  if (const RunObservers* obs = sd.telemetry.observers.get()) [[unlikely]] {
    InstanceTimer timer(*obs, task);
    return run_simple_bulk_instances(sd, task, hot, fn, timer);
  }
  Untimed untimed;
  return run_simple_bulk_instances(sd, task, hot, fn, untimed);
}

std::optional<NodeInfo> execute_bulk_task(SharedData& sd, const NodeInfo& task, NodeFn fn) {
  if (!task.is_post && sd.cache.hot[task.node].simple)
    return execute_simple_bulk_task(sd, task, sd.cache.hot[task.node], fn);
  const NodeCacheEntry& e = sd.cache.nodes()[task.node];
  const ArgCacheEntry& plan = e.arg_cache;
  const int depth = exec_depth_index();
  std::vector<CmTypes>& args = scratch().args.lists[depth];
  const bool custom = sd.cache.template_has_custom[task.node] != 0;
  const WaitPolicy wait{true, task.gen, true};
  NodeInfo one = task;
  one.count = 1;
  const RunObservers* obs = sd.telemetry.observers.get();  // instance by instance, as above
  uint64_t t0 = obs ? obs->clock() : 0;
  for (uint64_t k = 0; k < task.count; ++k) {
    one.index = task.index + k;
    args.assign(plan.template_args.begin(), plan.template_args.end());
    if (custom) {
      for (CmTypes& v : args)
        if (v.is(varek_types::Tag::CustomType)) v = v.to_any_held();
    }
    const Gather g = build_node_args(sd, task.node, plan, args, task.slot, one.index, task.pred_index, wait);
    if (g != Gather::Ok) {
      args.clear();
      return bulk_gather_failed(sd, task, k, g);
    }
    CmTypes result = fn(std::span<const CmTypes>(args.data(), args.size()));
    if (obs) [[unlikely]] {
      const uint64_t t1 = obs->clock();
      obs->task_finished(one, t0, t1);
      t0 = t1;
    }
    if (e.store_result && sd.slot_data.gen32(task.slot) == task.gen) sd.results.frame->set(one, std::move(result));
  }
  args.clear();
  return finish_range(sd, task, task.count);
}

namespace {

// Runs the whole frame of `task.slot` step by step (GraphCache::program).
// The builder proved that every cell a step reads was written by an earlier
// step, so no gathering waits, and the slot's generation cannot move on
// before the frame's count-off at the end. Only a shutdown stops it early
// (the frame then never completes, as with kept tasks dropped).
template <class Timer>
void run_program_steps(SharedData& sd, const NodeInfo& task, Timer& timer) {
  const FrameProgram& prog = sd.cache.program ? *sd.cache.program : *sd.cache.network_program;
  const LockFreeResultMap::SlotView cells = sd.results.frame->slot_view(task.slot);
  ThreadScratch& ts = scratch();
  CmTypes* list = ts.args.hot[exec_depth_index()];
  NodeInfo one = task;
  one.whole_frame = false;
  for (const FrameStep& step : prog.steps) {
    if (sd.shutdown.load(std::memory_order_relaxed)) return;
    const HotNode& hot = sd.cache.hot[step.node];
    one.node = step.node;
    for (uint64_t i = step.first; i < uint64_t{step.first} + step.count; ++i) {
      one.index = i;
      const Gather g = build_simple_args(sd, hot, list, one, cells);
      if (g != Gather::Ok) [[unlikely]] {
        if (g == Gather::Abandoned) return;  // shutting down
        fatalf("frame program: node {} instance {} found a predecessor cell empty", step.node, i);
      }
      CmTypes result = hot.function(std::span<const CmTypes>(list, hot.arg_count));
      for (uint32_t r = 0; r < hot.arg_count; ++r) list[r] = CmTypes::None();
      if (hot.store_result) cells.set(hot.cell + i, std::move(result));
      timer.finished(one);
    }
  }
  count_off_tasks(sd, task.slot, prog.instances);
}

void run_frame_program(SharedData& sd, const NodeInfo& task) {
  const RowSourceScope rows(RowSource::Program);
  // Observed step by step, with one clock read between two instances.
  if (const RunObservers* obs = sd.telemetry.observers.get()) [[unlikely]] {
    InstanceTimer timer(*obs, task);
    return run_program_steps(sd, task, timer);
  }
  Untimed untimed;
  run_program_steps(sd, task, untimed);
}

}  // namespace

void run_task(SharedData& sd, NodeInfo task, NodeFn fn, u128 enqueue_ns, std::vector<CmTypes>* prepared) {
  ++EXEC_DEPTH;
  // The job's first task is the scheduler's to record; what follows runs inline.
  const RowSourceScope rows(RowSource::Scheduler);
  const NodeInfo* const outer_task = RUNNING_TASK;
  RUNNING_TASK = &task;
  for (;;) {
    bool stale = false;
    if (!task.is_post) {
      const uint32_t current = sd.slot_data.gen32(task.slot);
      if (task.gen != current) {
        VDEBUG_PRINT("Stale task dropped: node {} slot {} index {} gen {} (current {})", task.node, task.slot,
                     task.index, task.gen, current);
        stale = true;  // nothing to run; take the next kept task, if any
      }
    }
    std::optional<NodeInfo> next;
    if (stale) {
    } else if (task.whole_frame) [[unlikely]] {
      run_frame_program(sd, task);
    } else {
      next = task.count > 1 ? execute_bulk_task(sd, task, fn) : execute_single_task(sd, task, fn, enqueue_ns, prepared);
    }
    if (next) {
      task = *next;
    } else {
      if (EXEC_DEPTH != 1) break;
      if (sd.shutdown.load(std::memory_order_relaxed)) {
        drop_local_run();
        break;
      }
      // Straight into `task`: no copy through a temporary. With nothing kept,
      // settling may complete the frame, whose restart keeps new tasks.
      if (!take_local(task)) {
        settle_owed_completions(sd);  // may complete the frame; its restart keeps start tasks
        if (!take_local(task) && !(start_kept_frames(sd) && take_local(task))) break;
      }
    }
    fn = sd.cache.hot[task.node].function;  // kept and continued tasks are main-node tasks
    prepared = nullptr;
    enqueue_ns = 0;  // handed on and started at once (respawn_task reads the clock if needed)
    if (sd.telemetry.recorder) [[unlikely]]
      TASK_ROWS = RowSource::Inline;
  }
  if (EXEC_DEPTH == 1) settle_owed_completions(sd);
  RUNNING_TASK = outer_task;
  --EXEC_DEPTH;
}

}  // namespace varek_core
