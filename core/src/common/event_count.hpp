#pragma once
// EventCount: lets a thread sleep until another thread publishes work for it,
// without a lost wake-up and without a system call on the publishing side
// while nobody sleeps.
//
// Waiter:                                   Publisher:
//   key = ec.prepare_wait();                  publish (enqueue, set a flag, ...);
//   if (work visible) ec.cancel_wait();       ec.notify_all();
//   else ec.wait(key, timeout);
//
// The waiter's announcement and the publisher's check are read-modify-writes
// on the same word, so one of them sees the other: either the publisher sees
// a waiter and bumps the epoch (a pending wait() returns or never sleeps), or
// the waiter's re-check, which comes after its announcement, sees the work.
//
// Who may call what: any number of waiters and publishers at once.
// notify_all() costs one read-modify-write while nobody waits.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace varek_core {

class EventCount {
 public:
  uint32_t prepare_wait() {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    return epoch_.load(std::memory_order_seq_cst);
  }
  void cancel_wait() { waiters_.fetch_sub(1, std::memory_order_relaxed); }
  // Sleeps until notified after prepare_wait() returned `key`, or `timeout`
  // passed; spurious returns are possible. Ends the wait (no cancel needed).
  void wait(uint32_t key, std::chrono::microseconds timeout);
  void notify_all();

 private:
  alignas(64) std::atomic<uint32_t> epoch_{0};
  std::atomic<uint32_t> waiters_{0};
};

// Plain futex calls on a 32-bit word (private to the process).
void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::microseconds timeout);
void futex_wake_n(std::atomic<uint32_t>* word, int count);

}  // namespace varek_core
