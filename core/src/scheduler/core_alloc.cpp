/*
 * Lays the main thread, system threads, receivers and workers out as consecutive runs of positions
 * in the sorted core list. The offset and the requested counts are tried first, then the counts at
 * offset 0, and last a reduced set of counts. Callers must use the counts in the returned
 * CoreAllocation, which can differ from what they asked for.
 */
#include "scheduler/core_alloc.hpp"

#include <algorithm>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::core_alloc";
}  // namespace


CoreAllocation allocate_cores_from(std::vector<uint64_t> usable, uint64_t core_offset, uint64_t system_threads,
                                   uint64_t receiver_threads, uint64_t worker_threads) {
  const uint64_t n = usable.size();
  if (n < 2) fatalf("Insufficient cores: need minimum 2 cores (1 system + 1 worker), found {}", n);
  // The offset and the starts below are positions, so order matters: with usable cores 6, 0, 4, 2
  // and offset 1, the first position used is core 2.
  std::sort(usable.begin(), usable.end());

  CoreAllocation a;
  a.available_cores = std::move(usable);
  a.system_threads = system_threads;
  a.receiver_threads = receiver_threads;
  a.worker_threads = worker_threads;
  const uint64_t total = system_threads + receiver_threads + worker_threads;

  // Strictly less leaves one spare core for the main thread. With 8 cores, offset 2 and 5 threads,
  // 7 < 8: main takes position 2 and the others take 3 to 7. At offset 3 the sum is exactly 8, so
  // main_core stays empty.
  if (core_offset + total < n) {
    a.main_core = a.available_cores[core_offset];
    a.system_core_start = core_offset + 1;
  } else if (core_offset + total == n) {
    a.system_core_start = core_offset;
  } else if (total <= n) {
    VLOG_WARN("cannot honor core_offset, using offset 0 instead", kv("core_offset", core_offset));
    a.system_core_start = 0;
  } else {
    // Over-subscription: one system thread, receivers from half of the rest,
    // every remaining core a worker.
    a.system_threads = 1;
    // With 8 cores and 6 receivers requested, min(6, 7 / 2) gives 3 receivers and 7 - 3 = 4
    // workers. The worker request is not consulted, so the result can also exceed it.
    a.receiver_threads = std::min(receiver_threads, (n - 1) / 2);
    a.worker_threads = std::max<uint64_t>((n - 1) - a.receiver_threads, 1);
    VLOG_WARN("over-subscription: scaling down thread counts", kv("requested", total), kv("available", n),
              kv("actual_system", a.system_threads), kv("actual_receivers", a.receiver_threads),
              kv("actual_workers", a.worker_threads));
    a.system_core_start = 0;
  }
  // Each start is the previous start plus its count, so a count of 0 gives an empty range that
  // begins where the next one does.
  a.receiver_core_start = a.system_core_start + a.system_threads;
  a.worker_core_start = a.receiver_core_start + a.receiver_threads;

  if (a.receiver_core_start < a.system_core_start + a.system_threads)
    fatalf("Core allocation bug: system cores [{}..{}) overlap with receiver cores [{}..{})", a.system_core_start,
           a.system_core_start + a.system_threads, a.receiver_core_start, a.receiver_core_start + a.receiver_threads);
  if (a.receiver_core_start + a.receiver_threads > a.worker_core_start)
    fatalf("Core allocation bug: receiver cores [{}..{}) overlap with worker cores [{}..{})", a.receiver_core_start,
           a.receiver_core_start + a.receiver_threads, a.worker_core_start, a.worker_core_start + a.worker_threads);
  return a;
}

CoreAllocation allocate_cores(uint64_t core_offset, uint64_t system_threads, uint64_t receiver_threads,
                              uint64_t worker_threads) {
  return allocate_cores_from(usable_cores(), core_offset, system_threads, receiver_threads, worker_threads);
}


}  // namespace varek_core
