#pragma once
// Test-only registry module "engine_probe": node functions that compute
// deterministic values from their arguments and log every call, so tests can
// check that each instance ran once per frame and received the right inputs.
//
// Convention: argument 0 is the node id (a u64 constant), argument 1 the
// instance index ($index). A call's output is a U64 mixed from the node id,
// the instance and every U64 input; a call with no U64 input (a start node)
// mixes in a process-wide sequence number instead, so every frame differs.

#include <cstdint>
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
};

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
