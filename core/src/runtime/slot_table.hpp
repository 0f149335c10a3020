#pragma once
// The slot table: which frame each slot holds (in assignment order), each
// slot's state, and the packets parked for slots that are not active yet.
//
// It owns its lock order: frames, then states, then parked packets. The
// tables are reached only through the guards below, and a thread that asks
// for a lock out of that order (a states reader asking for the frames, say)
// ends the process at once instead of deadlocking some day: each thread
// keeps the ranks it holds. The network's pending-frame lock
// (NetworkInfra::pending_lock) comes after the frames when both are needed.
//
// Who may call what: every guard from any runtime thread; hold no guard
// while dispatching, calling the timing collector or waiting for another
// thread. init() once, before any other thread sees the table.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/node_info.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

enum class SlotState : uint8_t { Active = 0, Buffering = 1, Inactive = 2 };
// "Active", "Buffering", "Inactive".
std::string_view slot_state_name(SlotState s);

using ParkedPacket = std::pair<NodeInfo, std::optional<varek_types::CmTypes>>;
using FrameSlots = std::vector<std::pair<uint64_t, uint64_t>>;  // (frame, slot) in assignment order

class SlotTable {
  enum Rank : uint8_t { kFrames = 1, kStates = 2, kParked = 4 };

  // The calling thread's held ranks; acquiring a rank at or below one held is
  // out of order.
  class RankHold {
   public:
    explicit RankHold(uint8_t ranks);
    ~RankHold();
    RankHold(const RankHold&) = delete;
    RankHold& operator=(const RankHold&) = delete;
    void release();

   private:
    uint8_t ranks_;
  };

 public:
  void init(uint64_t slots);

  // Both tables, exclusively: a frame gets or gives back a slot.
  class Write {
   public:
    FrameSlots& frames() { return t_.frames_; }
    std::vector<SlotState>& states() { return t_.states_; }
    // Moves slot `s`'s parked packets out (under the parked-list lock).
    std::vector<ParkedPacket> take_parked(uint64_t s);
    void unlock();  // both, before the guard ends

   private:
    friend class SlotTable;
    explicit Write(SlotTable& t);
    SlotTable& t_;
    RankHold rank_;
    std::unique_lock<std::shared_mutex> frames_lock_, states_lock_;
  };
  Write write() { return Write(*this); }

  // The frame list, shared. Slot assignment waits while it is held, so no
  // frame gets a slot meanwhile.
  class ReadFrames {
   public:
    const FrameSlots& frames() const { return t_.frames_; }
    bool holds(uint64_t frame) const;

   private:
    friend class SlotTable;
    explicit ReadFrames(const SlotTable& t);
    const SlotTable& t_;
    RankHold rank_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  ReadFrames read_frames() const { return ReadFrames(*this); }

  // The slot states, shared.
  class ReadStates {
   public:
    const std::vector<SlotState>& states() const { return t_.states_; }

   private:
    friend class SlotTable;
    explicit ReadStates(const SlotTable& t);
    const SlotTable& t_;
    RankHold rank_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  ReadStates read_states() const { return ReadStates(*this); }

  // Runs `fn(parked packets of slot s)` under the parked-list lock.
  template <class Fn>
  decltype(auto) with_parked(uint64_t s, Fn&& fn) {
    RankHold rank(kParked);
    std::lock_guard lock(parked_lock_);
    return std::forward<Fn>(fn)(parked_[s]);
  }

  // Copies of both tables for a reader outside the engine (snapshots). It is
  // announced: a worker restarting frames back to back writes the table once
  // per frame and would win every race for the locks, so before writing it
  // lets announced readers go first (let_outside_readers_in).
  std::pair<std::vector<SlotState>, FrameSlots> copy_for_outside_reader() const;
  void let_outside_readers_in() const;

 private:
  mutable std::shared_mutex frames_lock_;
  FrameSlots frames_;
  mutable std::shared_mutex states_lock_;
  std::vector<SlotState> states_;
  mutable std::mutex parked_lock_;
  std::vector<std::vector<ParkedPacket>> parked_;  // per slot
  mutable std::atomic<uint32_t> outside_readers_{0};
};

}  // namespace varek_core
