#pragma once
// Slot lifecycle: which frame runs in which slot, recognising finished
// frames, resetting slots and starting the next frame.
//
// Runs on the resolution threads, on packet admission and, for graphs whose
// frames need no resolution-thread work, on the worker that finishes a frame.
// The slot table's guards (runtime/slot_table.hpp) are never held while
// dispatching or calling the timing collector.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/node_info.hpp"
#include "runtime/shared_data.hpp"

namespace varek_core {

// Outcome of assign_frame_to_available_slot.
enum class AssignOutcome : uint8_t {
  Existing = 0,   // the frame already had a slot, or got one in Buffering state
  Activated = 1,  // the frame got a slot that is Active now
  NoSlot = 2,     // no Inactive slot exists
  Closed = 3,     // the run is stopping: a frame without a slot gets none
};

// Start-node tasks (gen 0) of every given slot, in slot then graph order;
// with a frame program, one whole-frame task per slot.
std::vector<NodeInfo> initial_nodes(const SharedData& sd, const std::vector<uint64_t>& slots);
void append_initial_nodes(const SharedData& sd, uint64_t slot, std::vector<NodeInfo>& out);

std::pair<uint64_t, AssignOutcome> assign_frame_to_available_slot(SharedData& sd, uint64_t frame);

// Assigns the run's initial frames and dispatches their start-node tasks.
void start_initial_frames(SharedData& sd);

// Per resolution thread state of check_slots.
struct SlotCheckState {
  uint64_t thread_id = 0;
  std::vector<NodeInfo> spawn;  // start-node tasks of a started frame
};

// One completion pass over the Active slots: each slot whose
// check flag is up is completed if its frame is done.
void check_slots(SharedData& sd, SlotCheckState& st);

// Completes the frame in slot `s` when its counters say it is done, and
// starts what runs next; false when not done or another thread completes it.
// Any thread may call it: the counter's completion claim lets one through.
bool complete_slot_if_done(SharedData& sd, uint64_t s, SlotCheckState& st);

// How a finished frame is noticed: one report per frame, not a flag write per
// task. Resolution threads bracket their work on a slot with slot_inflight
// (+1, then leave_slot); workers count a task off after everything else they
// do for it (count_off_completions; a worker running kept tasks collects them
// and settles at the points listed there), so a zero count means no worker
// still touches the frame. Whoever brings the last count to zero reports the frame
// (report_frame_done): it completes the slot itself when the graph allows it
// (complete_on_any_thread, not on a resolution thread), or flags the slot and
// wakes the resolution threads.
void leave_slot(SharedData& sd, uint64_t s);
void count_off_completions(SharedData& sd, const NodeInfo& done);
// The same for `count` finished tasks of `slot` that count against its
// pending tasks (not condition tasks): a whole frame run by its program.
void count_off_tasks(SharedData& sd, uint64_t slot, uint64_t count);
// Counts off what a worker owes for the tasks it kept (see count_off_completions):
// called when its kept tasks run out, before it runs another slot's task,
// before it waits and when it leaves the task; the count may then reach zero.
void settle_owed_completions(SharedData& sd);
void report_frame_done(SharedData& sd, uint64_t s);

}  // namespace varek_core
