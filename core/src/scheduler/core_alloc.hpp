#pragma once
// Placement of the process's threads on CPU cores: the main thread, the
// resolution (system) threads, the receiver threads and the workers each get
// a position in the sorted list of usable cores.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/thread_affinity.hpp"

namespace varek_core {

struct CoreAllocation {
  std::optional<uint64_t> main_core;     // core id reserved for the main thread
  std::vector<uint64_t> available_cores; // usable core ids, ascending
  // Positions (indices into available_cores), not core ids. The three ranges
  // [start, start + count) are disjoint and follow each other in this order;
  // the main core, when present, lies before them.
  uint64_t system_core_start = 0;
  uint64_t system_threads = 0;
  uint64_t receiver_core_start = 0;
  uint64_t receiver_threads = 0;
  uint64_t worker_core_start = 0;
  uint64_t worker_threads = 0;

  // Core id of worker i / system thread i / receiver thread i.
  uint64_t worker_core(uint64_t i) const { return available_cores[worker_core_start + i]; }
  uint64_t system_core(uint64_t i) const { return available_cores[system_core_start + i]; }
  uint64_t receiver_core(uint64_t i) const { return available_cores[receiver_core_start + i]; }
};


// Divides `usable` (any order, may have gaps) among the threads. Fatal when
// fewer than 2 cores are usable; degrades with a warning when the offset or
// the thread counts do not fit.
CoreAllocation allocate_cores_from(std::vector<uint64_t> usable, uint64_t core_offset, uint64_t system_threads,
                                   uint64_t receiver_threads, uint64_t worker_threads);

// allocate_cores_from(usable_cores(), ...).
CoreAllocation allocate_cores(uint64_t core_offset, uint64_t system_threads, uint64_t receiver_threads,
                              uint64_t worker_threads);


}  // namespace varek_core
