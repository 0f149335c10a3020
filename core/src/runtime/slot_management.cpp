#include "runtime/slot_management.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <mutex>
#include <shared_mutex>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/run_observer.hpp"
#include "runtime/local_run.hpp"
#include "runtime/scratch.hpp"
#include "runtime/packet_processing.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::slot_management";

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A frame starts in `slot`: the latency clock and, with --timing, the slot's
// timing. `now_ns`: the steady time already read by the caller (0: read it).
void start_slot_timing(SharedData& sd, uint64_t slot, uint64_t now_ns = 0) {
  sd.slot_data.at(slot).frame_start_ns.store(now_ns != 0 ? now_ns : steady_ns(), std::memory_order_relaxed);
  if (const RunObservers* obs = sd.telemetry.observers.get()) [[unlikely]]
    obs->frame_started(slot);
}

void advance_gen(SharedData& sd, uint64_t slot) { sd.slot_data.at(slot).gen.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

void append_initial_nodes(const SharedData& sd, uint64_t slot, std::vector<NodeInfo>& out) {
  // Each task is written in place: a task assembled on the stack and copied
  // in reads back fields still in the store buffer, which stalls per task.
  if (sd.cache.program) {
    NodeInfo& t = out.emplace_back();
    t.slot = slot;
    t.whole_frame = true;
    return;
  }
  // A network frame's start tasks are steps of its program, which runs once
  // its packets are in.
  if (sd.cache.network_program) return;
  const auto& nodes = sd.cache.nodes();
  for (uint16_t id : sd.graph().initial_nodes) {
    if (id >= nodes.size() || nodes[id].is_network) continue;
    for (uint64_t i = 0; i < nodes[id].factor; ++i) {
      NodeInfo& t = out.emplace_back();
      t.slot = slot;
      t.index = i;
      t.node = id;
    }
  }
}

std::vector<NodeInfo> initial_nodes(const SharedData& sd, const std::vector<uint64_t>& slots) {
  std::vector<NodeInfo> out;
  for (uint64_t s : slots) append_initial_nodes(sd, s, out);
  return out;
}

std::pair<uint64_t, AssignOutcome> assign_frame_to_available_slot(SharedData& sd, uint64_t frame) {
  SlotData& d = sd.slot_data;
  const uint64_t n = d.num_slots;
  SlotTable::Write table = d.table.write();
  for (const auto& [f, s] : table.frames())
    if (f == frame) return {s, AssignOutcome::Existing};
  // Read under the table's lock, which the stop's drain also takes to see
  // the frames in flight: once it has looked, no frame joins them.
  if (d.no_new_frames.load(std::memory_order_acquire)) return {0, AssignOutcome::Closed};
  const uint64_t s = d.last_assigned_slot.load(std::memory_order_acquire);
  std::vector<SlotState>& states = table.states();
  if (states[s] == SlotState::Inactive) {
    // The new generation is in place before another thread can find the
    // frame (in the frame list, or in the slot's frame and the Active mask,
    // which admission reads without the lock) and stamp its packets with the
    // slot's generation.
    advance_gen(sd, s);
    states[s] = SlotState::Active;
    table.frames().emplace_back(frame, s);
    d.at(s).slot_frames.store(frame, std::memory_order_release);
    d.active_mask.fetch_or(uint64_t{1} << s, std::memory_order_acq_rel);
    d.at(s).slot_check.store(true, std::memory_order_release);
    VDEBUG_PRINT("Assigned frame {} to slot {} (Inactive) -> Active (last assigned)", frame, s);
    table.unlock();
    start_slot_timing(sd, s);
    return {s, AssignOutcome::Activated};
  }
  for (uint64_t probe = 1; probe < n; ++probe) {
    const uint64_t c = (s + probe) % n;
    if (states[c] != SlotState::Inactive) continue;
    table.frames().emplace_back(frame, c);
    d.at(c).slot_frames.store(frame, std::memory_order_release);
    d.last_assigned_slot.store(c, std::memory_order_release);
    if (sd.config.slot_priority) {
      // Waits for its turn; the round robin of check_slots activates it.
      states[c] = SlotState::Buffering;
      VDEBUG_PRINT("Assigned frame {} to slot {} (Inactive) -> Buffering", frame, c);
      table.unlock();
      start_slot_timing(sd, c);
      return {c, AssignOutcome::Existing};
    }
    // Without slot priority nothing would ever move a Buffering slot on, so
    // the frame runs at once.
    advance_gen(sd, c);  // before the Active bit: see above
    states[c] = SlotState::Active;
    d.active_mask.fetch_or(uint64_t{1} << c, std::memory_order_acq_rel);
    d.at(c).slot_check.store(true, std::memory_order_release);
    VDEBUG_PRINT("Assigned frame {} to slot {} (Inactive) -> Active", frame, c);
    table.unlock();
    start_slot_timing(sd, c);
    return {c, AssignOutcome::Activated};
  }
  return {0, AssignOutcome::NoSlot};
}

void start_initial_frames(SharedData& sd) {
  const auto& initial = sd.graph().initial_nodes;
  const bool any_start = std::any_of(initial.begin(), initial.end(),
                                     [&](uint16_t id) { return !sd.cache.nodes()[id].is_network; });
  if (!any_start) return;
  const uint64_t frames = sd.config.slot_priority ? 1 : sd.config.slots;
  sd.slot_data.next_frame.store(frames, std::memory_order_release);
  std::vector<uint64_t> slots;
  for (uint64_t f = 0; f < frames; ++f) {
    auto [slot, outcome] = assign_frame_to_available_slot(sd, sd.config.shard.frame_of(f));
    if (outcome == AssignOutcome::Closed) break;  // stopped before it began
    if (outcome == AssignOutcome::NoSlot) fatal("initial slot assignment must succeed");
    slots.push_back(slot);
  }
  const std::vector<NodeInfo> tasks = initial_nodes(sd, slots);
  // One at a time, each counted off before it goes: a sole worker that sees
  // tasks left waits in its queue, where the next of them arrives.
  sd.slot_data.unqueued_start_tasks.store(tasks.size(), std::memory_order_release);
  for (const NodeInfo& t : tasks) {
    sd.slot_data.unqueued_start_tasks.fetch_sub(1, std::memory_order_acq_rel);
    dispatch_nodes(sd, std::span<const NodeInfo>(&t, 1));
  }
}

void check_slots(SharedData& sd, SlotCheckState& st) {
  SlotData& d = sd.slot_data;
  // The slots holding a running frame are exactly the Active ones (a
  // Buffering slot waits for its turn and has nothing to complete). Reading
  // the mask each pass sees a frame that got its slot a moment ago: a list
  // kept from an earlier pass would hide it until some other slot completed,
  // so one frame waiting for a lost datagram held every later one back.
  uint64_t active = d.active_mask.load(std::memory_order_acquire);
  while (active) {
    const uint64_t s = static_cast<uint64_t>(__builtin_ctzll(active));
    active &= active - 1;
    SlotAtomics& a = d.at(s);
    // Read before the exchange: polling must not take the line from the
    // workers that update the slot's counters.
    if (!a.slot_check.load(std::memory_order_relaxed) || !a.slot_check.exchange(false, std::memory_order_acq_rel))
      continue;
    complete_slot_if_done(sd, s, st);
  }
}

void leave_slot(SharedData& sd, uint64_t s) {
  SlotAtomics& a = sd.slot_data.at(s);
  // seq_cst pairs with count_off_completions: of a thread leaving here and
  // one counting the last task off, at least one sees the other's write.
  if (a.slot_inflight.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  if (a.slot_pending_tasks.load(std::memory_order_seq_cst) != 0 ||
      a.slot_pending_cond_tasks.load(std::memory_order_seq_cst) != 0)
    return;
  report_frame_done(sd, s);
}

namespace {

void count_off(SharedData& sd, uint64_t slot, uint64_t count, bool cond) {
  SlotAtomics& a = sd.slot_data.at(slot);
  std::atomic<uint64_t>& mine = cond ? a.slot_pending_cond_tasks : a.slot_pending_tasks;
  std::atomic<uint64_t>& other = cond ? a.slot_pending_tasks : a.slot_pending_cond_tasks;
  if (mine.fetch_sub(count, std::memory_order_seq_cst) != count) return;
  if (other.load(std::memory_order_seq_cst) != 0 || a.slot_inflight.load(std::memory_order_seq_cst) != 0) return;
  report_frame_done(sd, slot);
}

}  // namespace

void count_off_tasks(SharedData& sd, uint64_t slot, uint64_t count) {
  if (keeps_local(sd)) {
    // A worker running the tasks it keeps owes their count-offs and settles
    // them in one step (settle_owed_completions), not one atomic per task.
    ThreadScratch& ts = scratch();
    if (ts.owed_count != 0 && ts.owed_slot != slot) settle_owed_completions(sd);
    ts.owed_slot = slot;
    ts.owed_count += count;
    return;
  }
  count_off(sd, slot, count, false);
}

void count_off_completions(SharedData& sd, const NodeInfo& done) {
  const bool cond = sd.cache.nodes()[done.node].condition_node;
  if (cond) {
    count_off(sd, done.slot, done.count, true);
  } else if (sd.cache.counted[done.node]) {
    count_off_tasks(sd, done.slot, done.count);
  }
}

void settle_owed_completions(SharedData& sd) {
  ThreadScratch& ts = scratch();
  if (ts.owed_count == 0) return;
  const uint64_t n = ts.owed_count;
  ts.owed_count = 0;
  count_off(sd, ts.owed_slot, n, false);
}

void report_frame_done(SharedData& sd, uint64_t s) {
  const bool in_place = sd.cache.complete_on_any_thread
                            ? !is_resolution_thread()
                            : sd.cache.complete_network_frames_in_place &&
                                  (is_worker() || THIS_THREAD.kind == ThreadKind::Receiver);
  if (in_place) {
    thread_local SlotCheckState st;
    st.thread_id = THIS_THREAD.worker_index;
    complete_slot_if_done(sd, s, st);
    return;
  }
  sd.slot_data.at(s).slot_check.store(true, std::memory_order_release);
  sd.completions.wake.notify_all();
}

bool complete_slot_if_done(SharedData& sd, uint64_t s, SlotCheckState& st) {
  SlotData& d = sd.slot_data;
  MultiThreadedCounter& counter = *sd.exec.counter;
  const uint64_t init_pending = sd.cache.pending_tasks_per_frame;
  const uint64_t init_cond = sd.cache.total_cond_tasks_per_frame;
  SlotAtomics& a = d.at(s);
  // After shutdown the counts are final: a frame still in flight stays
  // incomplete, whichever thread finishes its last task.
  if (sd.shutdown.load(std::memory_order_acquire)) return false;
  {
    auto idle = [&] {
      return a.slot_pending_tasks.load(std::memory_order_acquire) == 0 &&
             a.slot_pending_cond_tasks.load(std::memory_order_acquire) == 0 &&
             a.slot_inflight.load(std::memory_order_acquire) == 0;
    };
    if (!idle()) return false;
    if (!counter.try_complete_slot(s)) return false;
    if (!idle()) {
      counter.unmark_slot_completed(s);
      return false;
    }

    // The frame in slot s is complete. A frame restarted here starts at the
    // same instant: one clock read serves both (~30 ns each on a VM's clock).
    const uint64_t done_ns = steady_ns();
    sd.telemetry.frame_latency.record(done_ns - a.frame_start_ns.load(std::memory_order_relaxed));
    VDEBUG_PRINT("Thread {} -- Completed iteration at slot {}", st.thread_id, s);
    advance_gen(sd, s);
    if (sd.has_network()) {
      record_last_packet_latency(sd, s, done_ns);
      close_network_frame(sd, s);
    }
    a.packet_complete.store(false, std::memory_order_release);
    a.packet_count.store(0, std::memory_order_release);
    a.slot_pending_tasks.store(init_pending, std::memory_order_release);
    a.slot_pending_cond_tasks.store(init_cond, std::memory_order_release);
    a.slot_check.store(false, std::memory_order_release);
    VDEBUG_PRINT("RESET slot {} counters: slot_pending_tasks={}, slot_pending_cond_tasks={}", s, init_pending,
                 init_cond);
    counter.unmark_slot_completed(s);
    VDEBUG_PRINT("Cleared all state for slot {} before spawning new frame", s);

    if (const RunObservers* obs = sd.telemetry.observers.get()) [[unlikely]]
      obs->frame_finished(s);

    uint64_t active = 0;
    {
      SlotTable::ReadStates table = d.table.read_states();
      for (uint64_t o = 0; o < d.num_slots; ++o)
        if (o != s && table.states()[o] != SlotState::Inactive) ++active;
    }
    const uint64_t completed = sd.telemetry.frames_completed.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint64_t total = completed + active;
    const uint64_t max = sd.config.max_frames;
    if (completed >= max) sd.completions.wake.notify_all();  // the resolution threads may end now
    if (total < max && d.no_new_frames.load(std::memory_order_acquire)) {
      VLOG_INFO_NUMS("slot completed frame, run stopping", {"slot", s}, {"completed", completed}, {"active", active});
    } else if (total < max) {
      VLOG_INFO_NUMS("slot completed frame, starting new", {"slot", s}, {"completed", completed}, {"active", active},
                     {"total", total}, {"max", max});
      sd.results.frame->reinit_slot(s);
    } else {
      VLOG_INFO_NUMS("slot completed, max frames reached", {"slot", s}, {"max", max}, {"completed", completed},
                     {"active", active});
    }

    // Release the slot and, under the same locks, pick what runs next.
    std::optional<uint64_t> activated;
    uint64_t activated_frame = 0;
    std::vector<ParkedPacket> parked;
    std::optional<uint64_t> restart_frame;
    const bool restart_allowed = !sd.has_network() && total < max;
    // A snapshot reader waits for these locks: let it have them first.
    d.table.let_outside_readers_in();
    {
      SlotTable::Write table = d.table.write();
      FrameSlots& frames = table.frames();
      std::vector<SlotState>& states = table.states();
      const SlotState old = states[s];
      states[s] = SlotState::Inactive;
      d.active_mask.fetch_and(~(uint64_t{1} << s), std::memory_order_acq_rel);
      d.at(s).slot_frames.store(~uint64_t{0}, std::memory_order_release);
      auto it = std::find_if(frames.begin(), frames.end(), [&](const auto& p) { return p.second == s; });
      if (it != frames.end()) {
        VDEBUG_PRINT("Released slot {} from frame {} (had state: {})", s, it->first, slot_state_name(old));
        frames.erase(it);
      } else {
        VDEBUG_PRINT("Released slot {} with no assigned frame (had state: {})", s, slot_state_name(old));
      }

      if (sd.config.slot_priority) {
        for (const auto& [f, b] : frames) {
          if (states[b] != SlotState::Buffering) continue;
          advance_gen(sd, b);  // before the Active bit, as in assignment
          states[b] = SlotState::Active;
          d.active_mask.fetch_or(uint64_t{1} << b, std::memory_order_acq_rel);
          d.at(b).slot_check.store(true, std::memory_order_release);
          d.last_assigned_slot.store(b, std::memory_order_release);
          VDEBUG_PRINT("Round-Robin: Activated slot {} for frame {} after completing slot {}", b, f, s);
          activated = b;
          activated_frame = f;
          parked = table.take_parked(b);
          break;
        }
      }
      // Self-generated frames restart in the freed slot; under slot priority
      // this is also how frames after the first start (one at a time). A
      // stopping run starts none (read under the lock, as in assignment).
      if (!activated && restart_allowed && !d.no_new_frames.load(std::memory_order_acquire)) {
        // next_frame counts this instance's frames; its share of the job
        // maps them to the job's frame numbers.
        const uint64_t local = d.next_frame.fetch_add(1, std::memory_order_acq_rel);
        if (local < max) {
          const uint64_t frame = sd.config.shard.frame_of(local);
          states[s] = SlotState::Active;
          d.active_mask.fetch_or(uint64_t{1} << s, std::memory_order_acq_rel);
          d.at(s).slot_frames.store(frame, std::memory_order_release);
          frames.emplace_back(frame, s);
          restart_frame = frame;
        }
      }
    }
    (void)activated_frame;
    // Frames parked for want of a slot: the resolution threads give them
    // this one (they may be asleep, the receivers blocked on empty sockets).
    if (sd.has_network() && sd.network.parked_packets.load(std::memory_order_acquire) != 0)
      sd.completions.wake.notify_all();

    if (activated) {
      const uint64_t b = *activated;
      start_slot_timing(sd, b);
      VDEBUG_PRINT("Activated slot {} from Buffering to Active (completing slot: {})", b, s);
      st.spawn.clear();
      append_initial_nodes(sd, b, st.spawn);
      VDEBUG_PRINT("Spawning {} initial nodes for activated slot {}", st.spawn.size(), b);
      dispatch_nodes(sd, st.spawn);
      if (!parked.empty()) {
        VDEBUG_PRINT("Processing {} buffered network packets for activated slot {}", parked.size(), b);
        process_parked_packets(sd, b, std::move(parked));
      }
    } else if (restart_frame) {
      start_slot_timing(sd, s, done_ns);
      st.spawn.clear();
      append_initial_nodes(sd, s, st.spawn);
      VDEBUG_PRINT("Spawned {} initial nodes for restarting slot {}", st.spawn.size(), s);
      keep_or_dispatch(sd, st.spawn, sd.slot_data.gen32(s), /*frame_start=*/true);
      // A frame with nothing to wait for completes on the next pass.
      a.slot_check.store(true, std::memory_order_release);
      if (init_pending == 0 && init_cond == 0) sd.completions.wake.notify_all();
    }
  }
  return true;
}

}  // namespace varek_core
