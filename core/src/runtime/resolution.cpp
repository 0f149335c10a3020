#include "runtime/resolution.hpp"

#include <sched.h>

#include <algorithm>

#include "common/cpu_relax.hpp"
#include "common/log.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/engine_records.hpp"
#include "runtime/run_observer.hpp"
#include "runtime/execute.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/scratch.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::resolution";

using varek_types::CmTypes;

// Decrements a per-slot counter, never below zero.
uint64_t saturating_dec(std::atomic<uint64_t>& c) {
  uint64_t v = c.load(std::memory_order_acquire);
  while (v != 0 && !c.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
  }
  return v;
}

bool condition_holds(ConditionOp op, const CmTypes& got, const CmTypes& want) {
  switch (op) {
    case ConditionOp::Eq:
      return got == want;
    case ConditionOp::Neq:
      return !(got == want);
    case ConditionOp::Gt:
    case ConditionOp::Lt:
      return false;  // values have no ordering
  }
  return false;
}

// Remaining spawns of (slot, node): stamped like the counter words; a stale
// stamp reads as the node's factor.
uint64_t remaining_spawns(const SharedData& sd, uint64_t slot, uint16_t node, uint32_t gen, uint32_t& stored_gen) {
  const uint64_t w = sd.slot_data.remaining_spawns[slot * sd.slot_data.num_nodes + node].load(std::memory_order_acquire);
  stored_gen = stamp_of(w);
  return stamp_of(w) == gen ? count_of(w) : sd.cache.nodes()[node].factor;
}

uint64_t take_spawn(SharedData& sd, uint64_t slot, uint16_t node, uint32_t gen) {
  std::atomic<uint64_t>& word = sd.slot_data.remaining_spawns[slot * sd.slot_data.num_nodes + node];
  const uint64_t factor = sd.cache.nodes()[node].factor;
  uint64_t old = word.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t cur = stamp_of(old) == gen ? count_of(old) : factor;
    const uint64_t next = cur == 0 ? 0 : cur - 1;
    if (word.compare_exchange_weak(old, stamp_word(gen, static_cast<uint32_t>(next)), std::memory_order_acq_rel))
      return cur;
  }
}

thread_local std::vector<BatchItem> BATCH_ITEMS;

// Frames are parked and a slot is free for one of them.
bool parked_frame_can_start(const SharedData& sd) {
  if (sd.network.parked_packets.load(std::memory_order_acquire) == 0) return false;
  return sd.slot_data.table.read_frames().frames().size() < sd.slot_data.num_slots;
}

bool any_slot_flagged(const SharedData& sd) {
  for (uint64_t s = 0; s < sd.slot_data.num_slots; ++s)
    if (sd.slot_data.at(s).slot_check.load(std::memory_order_acquire)) return true;
  return false;
}

// Blocks an idle resolution thread until a completion or deferred task is
// queued, a slot is flagged, the frames are done or the run shuts down. The
// bound only limits the damage of a publisher that forgot to notify.
void sleep_until_work(SharedData& sd, CompletionQueue& q) {
  EventCount& wake = sd.completions.wake;
  const uint32_t key = wake.prepare_wait();
  if (q.size_approx() > 0 || sd.completions.deferred.size_approx() > 0 || any_slot_flagged(sd) ||
      sd.shutdown.load(std::memory_order_acquire) || sd.all_frames_done() || parked_frame_can_start(sd) ||
      (sd.has_network() && sd.network.state && sd.network.state->ingest.packets->size() > 0)) {
    wake.cancel_wait();
    return;
  }
  wake.wait(key, std::chrono::milliseconds(100));
}

}  // namespace

ConditionOutcome evaluate_condition(SharedData& sd, uint16_t node, uint64_t index, uint64_t slot,
                                    uint64_t releasing_index, uint32_t gen) {
  const NodeCacheEntry& e = sd.cache.nodes()[node];
  BatchInnerBuffers& bufs = scratch().batch;
  WaitPolicy wait;
  wait.no_wait = true;
  const auto gathered = [&](Gather g) {
    if (sd.slot_data.gen32(slot) != gen || g == Gather::Abandoned) return ConditionOutcome::Stale;
    return g == Gather::Deferred ? ConditionOutcome::Waiting : ConditionOutcome::Passed;
  };
  if (e.condition) {
    const NodeConditionCache& cond = *e.condition;
    auto& args = bufs.cond_args;
    args.assign(cond.arg_cache.template_args.begin(), cond.arg_cache.template_args.end());
    const ConditionOutcome got =
        gathered(build_node_args(sd, node, cond.arg_cache, args, slot, index, releasing_index, wait));
    if (got != ConditionOutcome::Passed) {
      args.clear();
      return got;
    }
    CmTypes result = cond.function(std::span<const CmTypes>(args.data(), args.size()));
    if (sd.slot_data.gen32(slot) != gen) {
      args.clear();
      return ConditionOutcome::Stale;
    }
    const bool passed = condition_holds(cond.operation, result, cond.value);
    VDEBUG_PRINT("EVAL_COND: node={} index={} slot={} args={} result={} passed={}", node, index, slot, args.size(),
                 result.debug_text(), passed);
    args.clear();
    return passed ? ConditionOutcome::Passed : ConditionOutcome::Failed;
  }
  const auto& graph_node = sd.graph().nodes[node];
  for (size_t pos : sd.cache.condition_arg_positions[node]) {
    const Arg& arg = graph_node.args[pos];
    auto& values = bufs.cond_values;
    values.clear();
    const ConditionOutcome got =
        gathered(collect_arg_result(sd, arg, node, index, e.factor, slot, releasing_index, values, wait));
    if (got != ConditionOutcome::Passed) {
      values.clear();
      return got;
    }
    // An argument that contributes nothing cannot pass its condition.
    const bool passed = !values.empty() && arg.condition && condition_holds(arg.condition->operation, values[0],
                                                                            arg.condition->value);
    values.clear();
    if (!passed) return ConditionOutcome::Failed;
  }
  return ConditionOutcome::Passed;
}

namespace {

// A released conditional instance whose condition could not be evaluated yet.
struct PendingCondition {
  uint64_t slot;
  uint64_t index;
  uint64_t releasing_index;
  uint32_t gen;
  uint16_t node;
};
// Per resolution thread: retried on every pass of its loop, so a condition
// waiting for a result never holds up the completions that produce it.
thread_local std::vector<PendingCondition> COND_RETRY;
// Completions of conditional instances that will not run this frame; they
// are resolved like the completions of tasks that ran (with a None result).
thread_local std::vector<BatchItem> SKIPPED;

// Decides a released instance j of conditional node `succ` in slot s.
//
// An instance runs at most once per frame and is counted off exactly once:
// by its task's completion when it passes, or by a skipped completion when
// it fails for the last time. A failure while its group still waits for
// predecessor completions hands the instance back (its release mark is
// cleared) so a later arrival evaluates it again; once the group is complete
// a failure is final. Both sides re-claim the mark, so exactly one of them
// decides.
void decide_condition(SharedData& sd, const PendingCondition& pc, std::vector<NodeInfo>& pending) {
  MultiThreadedCounter& counter = *sd.exec.counter;
  const auto& nodes = sd.cache.nodes();
  const uint64_t s = pc.slot;
  {
    switch (evaluate_condition(sd, pc.node, pc.index, s, pc.releasing_index, pc.gen)) {
      case ConditionOutcome::Passed: {
        NodeInfo t;
        t.slot = s;
        t.index = pc.index;
        t.count = 1;
        t.pred_index = pc.releasing_index;
        t.gen = 0;
        t.node = pc.node;
        pending.push_back(t);
        const uint64_t was = take_spawn(sd, s, pc.node, pc.gen);
        VDEBUG_PRINT("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}", pc.node,
                     nodes[pc.node].name, pc.index, was, was == 0 ? 0 : was - 1);
        return;
      }
      case ConditionOutcome::Stale:
        // The frame is gone; its counters were reset with the slot.
        VDEBUG_PRINT("EVAL_COND stale: node={} index={} slot={}", pc.node, pc.index, s);
        return;
      case ConditionOutcome::Waiting:
        COND_RETRY.push_back(pc);
        return;
      case ConditionOutcome::Failed:
        break;
    }
    counter.reset_sent(s, pc.node, pc.index, pc.gen);
    if (counter.remaining_for(s, pc.node, pc.index, pc.gen) > 0) return;  // a later arrival re-releases it
    // The group is complete: no arrival will release the instance again.
    // Whoever re-claims it decides; if that is this thread, the failure is
    // final (the results a condition reads never change within a frame).
    if (!counter.claim_instance(s, pc.node, pc.index, pc.gen)) return;
    NodeInfo skipped;
    skipped.slot = s;
    skipped.index = pc.index;
    skipped.count = 1;
    skipped.pred_index = pc.releasing_index;
    skipped.gen = pc.gen;
    skipped.node = pc.node;
    std::optional<CmTypes> none;
    if (nodes[pc.node].store_result) none = CmTypes::None();
    SKIPPED.push_back(BatchItem{skipped, std::move(none)});
    return;
  }
}

}  // namespace

void retry_pending_conditions(SharedData& sd, uint64_t thread_id) {
  if (COND_RETRY.empty()) return;
  // Two buffers swapped in turn: evaluations still waiting go back to
  // COND_RETRY while this round walks the other one.
  thread_local std::vector<PendingCondition> todo;
  todo.clear();
  todo.swap(COND_RETRY);
  BatchInnerBuffers& bufs = scratch().batch;
  bufs.pending.clear();
  for (const PendingCondition& pc : todo) decide_condition(sd, pc, bufs.pending);
  dispatch_nodes(sd, bufs.pending);
  bufs.pending.clear();
  resolve_skipped(sd, thread_id);
}

void resolve_skipped(SharedData& sd, uint64_t thread_id) {
  thread_local bool active = false;
  if (active || SKIPPED.empty()) return;  // the outer call drains what nested batches add
  active = true;
  thread_local std::vector<BatchItem> batch;
  while (!SKIPPED.empty()) {
    batch.clear();
    batch.swap(SKIPPED);
    process_batch_inner(sd, batch, thread_id);
  }
  active = false;
}

void process_batch_inner(SharedData& sd, std::span<BatchItem> batch, uint64_t thread_id) {
  BatchInnerBuffers& bufs = scratch().batch;
  MultiThreadedCounter& counter = *sd.exec.counter;
  const auto& nodes = sd.cache.nodes();
  const uint64_t threshold = sd.exec.strategy ? sd.exec.strategy->flush_threshold(sd) : sd.config.sched_flush_threshold;
  bufs.pending.clear();
  uint64_t touched = 0;  // slots held in flight until the batch's tasks are dispatched

  for (BatchItem& item : batch) {
    const NodeInfo& c = item.info;
    // A completion of a frame its slot has left stores nothing and moves no
    // counter of the slot's current frame.
    if (!c.is_post && c.gen != sd.slot_data.gen32(c.slot)) continue;
    if (item.value) sd.results.frame->set(c, std::move(*item.value));
    if (c.is_post) continue;
    const uint64_t s = c.slot;
    SlotAtomics& a = sd.slot_data.at(s);
    if ((touched & (uint64_t{1} << s)) == 0) {
      touched |= uint64_t{1} << s;
      a.slot_inflight.fetch_add(1, std::memory_order_acq_rel);
    }
    const uint32_t gen = static_cast<uint32_t>(c.gen);
    const NodeCacheEntry& e = nodes[c.node];
    if (e.condition_node) {
      const uint64_t prev = saturating_dec(a.slot_pending_cond_tasks);
      if (prev < 11 || prev % 100 == 0)
        VDEBUG_PRINT("COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", s, c.node, e.name,
                     prev, prev == 0 ? 0 : prev - 1);
    } else if (sd.cache.counted[c.node]) {
      a.slot_pending_tasks.fetch_sub(c.count, std::memory_order_acq_rel);
    }

    const size_t before = bufs.pending.size();
    for (const SuccEdge& edge : sd.cache.arena().of(c.node)) {
      if (!edge.listens(c.index)) {
        VDEBUG_PRINT("SUCC_FILTER: pred={} index={} succ={} FILTERED", c.node, c.index, edge.successor);
        continue;
      }
      const std::optional<uint64_t> group = edge.group_of(c.index);
      std::optional<uint64_t> direct;
      if (edge.direct && c.count <= 1) direct = edge.direct_instance(c.index);
      const uint16_t succ = edge.successor;
      if (edge.successor_is_conditional) {
        uint32_t stored_gen = 0;
        const uint64_t left = remaining_spawns(sd, s, succ, gen, stored_gen);
        VDEBUG_PRINT("COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}", c.node,
                     c.index, succ, nodes[succ].name, left, gen, stored_gen);
        if (left == 0) continue;
        counter.decrease_and_get_ready_into(s, succ, gen, group, 1, direct, bufs.ready);
        for (uint64_t j : bufs.ready) decide_condition(sd, PendingCondition{s, j, c.index, gen, succ}, bufs.pending);
        continue;
      }
      if (edge.successor_reads_releasing && c.count > 1) {
        // Instance by instance, so each released instance knows its releasing one.
        NodeInfo one = c;
        one.count = 1;
        const uint64_t hi = std::min<uint64_t>(c.index + c.count, edge.high);
        for (uint64_t x = std::max<uint64_t>(c.index, edge.low); x < hi; ++x) {
          one.index = x;
          std::optional<uint64_t> direct_x;
          if (edge.direct) direct_x = edge.direct_instance(x);
          counter.decrease_and_get_ready_into(s, succ, gen, edge.group_of(x), 1, direct_x, bufs.ready);
          make_tasks_for_edge(sd, edge, one, bufs.ready, bufs.pending);
        }
        continue;
      }
      counter.decrease_and_get_ready_into(s, succ, gen, group, c.count, direct, bufs.ready);
      VDEBUG_PRINT("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", c.node, c.index, succ, nodes[succ].name,
                   bufs.ready.size());
      make_tasks_for_edge(sd, edge, c, bufs.ready, bufs.pending);
    }
    VDEBUG_PRINT("Thread {} -- Processed node {} in slot {}, scheduled: {}", thread_id, c.node, s,
                 bufs.pending.size() - before);
    if (bufs.pending.size() >= threshold) {
      dispatch_nodes(sd, bufs.pending);
      bufs.pending.clear();
    }
  }
  dispatch_nodes(sd, bufs.pending);
  bufs.pending.clear();
  while (touched) {
    const uint64_t s = static_cast<uint64_t>(__builtin_ctzll(touched));
    touched &= touched - 1;
    // Flag the slot whatever its counts: a slot left with work in flight is
    // reported by the last thread out, and this thread checks its own flags.
    sd.slot_data.at(s).slot_check.store(true, std::memory_order_release);
    leave_slot(sd, s);
  }
  resolve_skipped(sd, thread_id);
}

void MultiSlotBatchStrategy::drive_batch(SharedData& sd, std::span<BatchItem> batch, uint64_t thread_id) {
  process_batch_inner(sd, batch, thread_id);
}

std::optional<NodeInfo> MultiSlotBatchStrategy::worker_resolve(SharedData& sd, const NodeInfo& done) {
  return worker_resolve_successors(sd, done);
}

void resolution(SharedData& sd, uint64_t thread_id, uint64_t core) {
  VDEBUG_PRINT("Thread {} in Core {} performing initial preparation", thread_id, core);
  uint64_t unclaimed = 0;
  if (sd.completions.initial_claim.compare_exchange_strong(unclaimed, 1, std::memory_order_acq_rel))
    start_initial_frames(sd);

  CompletionQueue& q = *sd.completions.queue;
  auto token = q.consumer_token();
  const size_t batch_max = std::max<uint64_t>(1, sd.config.batching_size);
  std::vector<NodeInfo> popped(batch_max);
  std::vector<BatchItem>& batch = BATCH_ITEMS;
  batch.reserve(batch_max);
  SlotCheckState check;
  check.thread_id = thread_id;
  const bool network = sd.has_network();
  const bool recording = sd.telemetry.recorder != nullptr;
  uint64_t idle = 0;

  for (;;) {
    if (sd.shutdown.load(std::memory_order_acquire)) {
      VDEBUG_PRINT("detected shutdown signal, exiting resolution loop");
      return;
    }
    if (sd.all_frames_done()) {
      VDEBUG_PRINT("all frames completed, exiting resolution loop");
      return;
    }
    size_t n = q.try_pop_bulk(token, popped.data(), batch_max);
    for (uint32_t spin = 0; n == 0 && spin < sd.config.spin_iterations; ++spin) {
      cpu_relax();
      n = q.try_pop_bulk(token, popped.data(), batch_max);
    }
    if (n > 0 && n < batch_max) n += q.try_pop_bulk(token, popped.data() + n, batch_max - n);
    if (sd.shutdown.load(std::memory_order_acquire)) {
      VDEBUG_PRINT("detected shutdown after receive, exiting");
      return;
    }
    if (sd.all_frames_done()) {
      VDEBUG_PRINT("all frames completed (after recv), exiting");
      return;
    }
    if (n > 0) {
      idle = 0;
      const u128 t0 = recording ? engine_now_ns(sd) : 0;
      bool wanted = !sd.config.record_frame;
      {
        StepTimer timer(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::BatchResolution);
        batch.clear();
        for (size_t k = 0; k < n; ++k) {
          const NodeInfo& c = popped[k];
          if (c.is_post) continue;  // post nodes have no successors and no slot
          const uint32_t current = sd.slot_data.gen32(c.slot);
          if (c.gen != current) {
            VDEBUG_PRINT("Stale batch completion dropped: node {} slot {} index {} gen {} (current {})", c.node, c.slot,
                         c.index, c.gen, current);
            continue;
          }
          if (!wanted) wanted = slot_holds_record_frame(sd, c.slot);
          batch.push_back(BatchItem{c, std::nullopt});
        }
        if (!batch.empty()) sd.exec.strategy->drive_batch(sd, batch, thread_id);
        batch.clear();
      }
      if (recording && wanted)
        submit_engine_record(sd, THIS_THREAD.timing_slot, t0, engine_now_ns(sd), core, kBatchRecordId, 0);
      StepTimer timer(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::SlotCheck);
      check_slots(sd, check);
    } else {
      // The pass is timed only when a batch came in, so an idle loop does
      // not flood the timing collector.
      check_slots(sd, check);
      if (++idle > 64) {
        // Sleep until work is published, unless something here needs polling:
        // conditions waiting for a result. Packets need none: the receiver
        // threads admit them, and a freed slot with frames parked for it
        // wakes this thread.
        const bool must_poll = !COND_RETRY.empty();
        if (must_poll) {
          sched_yield();  // lets a worker sharing this core run
        } else {
          sleep_until_work(sd, q);
        }
      }
    }
    retry_pending_conditions(sd, thread_id);
    // Handed-back tasks are work too: a thread that dispatches them every few
    // microseconds stays awake instead of paying a futex wake for each.
    for (NodeInfo d; sd.completions.deferred.try_dequeue(d);) {
      respawn_task(sd, d, 0);
      idle = 0;
    }
    if (network && !sd.network.receive_finished.load(std::memory_order_acquire))
      process_received_packets(sd, thread_id);
  }
}

}  // namespace varek_core
