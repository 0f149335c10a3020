#pragma once
// NodeInfo: names one task (one or more instances of one node in one slot).
// It is both the unit handed to the scheduler and the completion message a
// worker sends back to the resolution threads. A small trivially copyable
// value, so it fits a queue slot and copies with no side effects.

#include <cstdint>
#include <type_traits>

namespace varek_core {

struct NodeInfo {
  uint64_t slot = 0;
  uint64_t index = 0;       // first instance covered
  uint64_t count = 1;       // consecutive instances from `index`; >1 is a bulk task
  uint64_t pred_index = 0;  // predecessor instance whose completion released the task
  uint32_t gen = 0;         // slot generation (low 32 bits) the task belongs to
  uint16_t node = 0;
  bool is_post = false;
  // The whole frame of `slot`, run by the plan's frame program
  // (runtime/compile/frame_program.hpp); `index`, `count` and `node` unused.
  bool whole_frame = false;
};
static_assert(std::is_trivially_copyable_v<NodeInfo>);
static_assert(sizeof(NodeInfo) == 40);

}  // namespace varek_core
