#pragma once
// Diagnostics of the timing request channel, for tests and benchmarks.

#include <cstdint>

namespace varek_core::telemetry {

// Memory blocks the timing request channel has allocated so far, process-wide.
uint64_t timing_channel_allocations();

}  // namespace varek_core::telemetry
