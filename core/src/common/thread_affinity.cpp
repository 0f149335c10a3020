/*
 * Reads and sets the calling thread's affinity through fixed-size CPU masks; pinning to one core
 * is restricting to a one-element list.
 */
#include "common/thread_affinity.hpp"

#include <pthread.h>
#include <sched.h>

#include "common/fatal.hpp"

namespace varek_core {

std::vector<uint64_t> usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<uint64_t> cores;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(static_cast<uint64_t>(c));
  return cores;
}

bool pin_current_thread(uint64_t core) {
  // Checked here because restrict_current_thread would skip the id and merely return false.
  if (core >= kMaxCoreId) fatalf("core id {} out of range for the affinity mask (max {})", core, kMaxCoreId - 1);
  const uint64_t one[] = {core};
  return restrict_current_thread(one);
}

bool restrict_current_thread(std::span<const uint64_t> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (uint64_t c : cores) {
    if (c >= kMaxCoreId || c >= CPU_SETSIZE) continue;
    CPU_SET(static_cast<int>(c), &set);
    any = true;
  }
  // With no usable id the call is skipped, so the thread keeps its previous affinity.
  return any && pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace varek_core
