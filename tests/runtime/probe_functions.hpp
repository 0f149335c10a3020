#pragma once
// Test-only registry module "engine_probe": node functions that compute
// deterministic values from their arguments and log every call, so tests can
// check that each instance ran once per frame and received the right inputs.
//
// Convention: argument 0 is the node id (a u64 constant), argument 1 the
// instance index ($index). A call's output is a U64 mixed from the node id,
// the instance and every U64 input; a call with no U64 input (a start node)
// mixes in a process-wide sequence number instead, so every frame differs.
//
// Every call also takes two numbers of one process-wide sequence, when it
// starts and just before it returns, and notes the slot and generation of
// the task it ran in: the frame it belongs to. A call that starts after
// another one's `end` began after that one returned.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "varek_types/cm_types.hpp"

namespace varek_probe {

struct Call {
  uint64_t node = 0;
  uint64_t instance = 0;
  std::vector<varek_types::CmTypes> args;  // every argument, as received
  uint64_t output = 0;
  uint64_t start = 0;  // sequence numbers: call entered, call about to return
  uint64_t end = 0;
  uint64_t slot = ~0ull;  // the running task's slot and generation (~0: none)
  uint64_t gen = ~0ull;
  uint64_t frame = ~0ull;  // the frame number its slot holds (~0: no frame source)
};

// Where calls read the frame number their slot holds (set by the harness for
// the runtime it runs; empty: none).
void set_frame_source(std::function<uint64_t(uint64_t slot)> source);

// Log of all probe calls since the last clear().
std::vector<Call> calls();
void clear();
// Number of probe calls since the last clear().
uint64_t call_count();

// Script of the "scripted" condition function: entry i lists the outcomes of
// the successive calls for instance i ('P' true, 'F' false; the last letter
// repeats). Resets the per-instance call counts.
void set_script(std::vector<std::string> per_instance);

// Value returned by "probe_const" (a condition function returning its first argument).
uint64_t mix(uint64_t a, uint64_t b);

}  // namespace varek_probe
