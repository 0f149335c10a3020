/*
 * Gives each thread ordered access to the frame list, slot states and parked packets, which have
 * one lock each. A guard records its ranks in a thread-local mask before it blocks on a lock, and
 * clears them after unlocking. Writers hold frames and states together; read guards share one of
 * the two.
 */
#include "runtime/slot_table.hpp"

#include <sched.h>

#include <algorithm>

#include "common/fatal.hpp"

namespace varek_core {
namespace {
thread_local uint8_t HELD_RANKS = 0;
}  // namespace

std::string_view slot_state_name(SlotState s) {
  switch (s) {
    case SlotState::Active:
      return "Active";
    case SlotState::Buffering:
      return "Buffering";
    case SlotState::Inactive:
      return "Inactive";
  }
  return "Inactive";
}

SlotTable::RankHold::RankHold(uint8_t ranks) : ranks_(ranks) {
  // Ranks already held must all lie below the lowest one asked for: holding 3, a request for 4
  // passes; holding 2, a request for 1 is fatal.
  const uint8_t lowest = ranks & static_cast<uint8_t>(-ranks);
  if ((HELD_RANKS & ~static_cast<uint8_t>(lowest - 1)) != 0)
    fatalf("slot table locks taken out of order (held {:#x}, asked for {:#x})", HELD_RANKS, ranks);
  HELD_RANKS |= ranks;
}

SlotTable::RankHold::~RankHold() { release(); }

void SlotTable::RankHold::release() {
  HELD_RANKS &= static_cast<uint8_t>(~ranks_);
  // After an early unlock the destructor runs this again; with zero here it clears no rank the
  // thread has taken since.
  ranks_ = 0;
}

void SlotTable::init(uint64_t slots) {
  states_.assign(slots, SlotState::Inactive);
  parked_.assign(slots, {});
  frames_.clear();
  frames_.reserve(slots);
}

SlotTable::Write::Write(SlotTable& t)
    : t_(t), rank_(kFrames | kStates), frames_lock_(t.frames_lock_), states_lock_(t.states_lock_) {}

std::vector<ParkedPacket> SlotTable::Write::take_parked(uint64_t s) {
  std::vector<ParkedPacket> out;
  t_.with_parked(s, [&](std::vector<ParkedPacket>& parked) { out.swap(parked); });
  return out;
}

void SlotTable::Write::unlock() {
  states_lock_.unlock();
  frames_lock_.unlock();
  rank_.release();
}

SlotTable::ReadFrames::ReadFrames(const SlotTable& t) : t_(t), rank_(kFrames), lock_(t.frames_lock_) {}

bool SlotTable::ReadFrames::holds(uint64_t frame) const {
  return std::any_of(t_.frames_.begin(), t_.frames_.end(), [frame](const auto& fs) { return fs.first == frame; });
}

SlotTable::ReadStates::ReadStates(const SlotTable& t) : t_(t), rank_(kStates), lock_(t.states_lock_) {}

std::pair<std::vector<SlotState>, FrameSlots> SlotTable::copy_for_outside_reader() const {
  std::pair<std::vector<SlotState>, FrameSlots> out;
  outside_readers_.fetch_add(1, std::memory_order_seq_cst);
  {
    ReadFrames frames(*this);
    out.second = frames.frames();
  }
  {
    // The frames guard has ended, so a writer may get in between the two copies.
    ReadStates states(*this);
    out.first = states.states();
  }
  outside_readers_.fetch_sub(1, std::memory_order_seq_cst);
  return out;
}

// Call with no guard held: an announced reader still needs the shared locks, and a writer holding
// them would spin forever.
void SlotTable::let_outside_readers_in() const {
  while (outside_readers_.load(std::memory_order_relaxed) != 0) sched_yield();
}

}  // namespace varek_core
