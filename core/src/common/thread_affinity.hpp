#pragma once
// Where the calling thread may run: the process's usable cores and the
// affinity calls every thread-starting part of the program uses (workers,
// resolution threads, receivers, the main thread). Each call affects only
// the calling thread; any thread may call them.

#include <cstdint>
#include <span>
#include <vector>

namespace varek_core {

// Size of the affinity masks built here: core ids at or above it cannot be
// pinned to.
inline constexpr uint64_t kMaxCoreId = 1024;

// The cores the calling thread may currently run on, ascending.
std::vector<uint64_t> usable_cores();

// Pins the calling thread to one core. A core id >= kMaxCoreId is fatal; a
// failing affinity call is ignored (returns false).
bool pin_current_thread(uint64_t core);

// Lets the calling thread run on any of `cores` (ids below kMaxCoreId; others
// are left out). Returns false when the affinity call fails or no core is left.
bool restrict_current_thread(std::span<const uint64_t> cores);

}  // namespace varek_core
