#pragma once
// What the calling thread is to the engine: one constant-initialised
// thread_local read on the hot path (per task) without a TLS-init call.
//
// Who sets which field:
//  - scheduler workers (custom and pool), when they start or enter the pool:
//    kind = Worker, worker_index (0-based over all workers), core (the core
//    they are pinned to); a pool thread leaving the arena resets the role.
//  - resolution threads, in run control before they resolve: kind =
//    Resolution, timing_slot (slots + thread number: their own timing and
//    record slot), core.
//  - UDP receiver threads, when they start: kind = Receiver.
// Every other thread (main, logging, tests) keeps the default role, with
// kNotAWorker in each field that does not apply.

#include <cstdint>

namespace varek_core {

// Value of the ThreadRole fields that do not apply to the thread.
inline constexpr uint64_t kNotAWorker = ~0ull;

enum class ThreadKind : uint8_t { Other, Worker, Resolution, Receiver };

struct ThreadRole {
  ThreadKind kind = ThreadKind::Other;
  uint64_t worker_index = kNotAWorker;
  uint64_t core = kNotAWorker;
  uint64_t timing_slot = kNotAWorker;
};

inline thread_local ThreadRole THIS_THREAD{};

inline bool is_worker() { return THIS_THREAD.kind == ThreadKind::Worker; }
inline bool is_resolution_thread() { return THIS_THREAD.kind == ThreadKind::Resolution; }

// Worker column of the thread's task timing and records: the core on a
// worker, the timing slot on a resolution thread, kNotAWorker elsewhere.
inline uint64_t timing_worker_id() {
  const ThreadRole& r = THIS_THREAD;
  if (r.kind == ThreadKind::Worker) return r.core;
  if (r.kind == ThreadKind::Resolution) return r.timing_slot;
  return kNotAWorker;
}

// Core of a worker or resolution thread (the core column of the engine's
// dispatch rows); kNotAWorker elsewhere.
inline uint64_t engine_core() {
  const ThreadRole& r = THIS_THREAD;
  return r.kind == ThreadKind::Worker || r.kind == ThreadKind::Resolution ? r.core : kNotAWorker;
}

}  // namespace varek_core
