#include "common/event_count.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace varek_core {

void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::microseconds timeout) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  ts.tv_nsec = static_cast<long>((timeout.count() % 1000000) * 1000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake_n(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void EventCount::wait(uint32_t key, std::chrono::microseconds timeout) {
  if (epoch_.load(std::memory_order_acquire) == key) futex_wait_for(&epoch_, key, timeout);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void EventCount::notify_all() {
  // An RMW, not a load: it reads the latest count and orders the caller's
  // publication before it (see the header).
  if (waiters_.fetch_add(0, std::memory_order_seq_cst) == 0) return;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_n(&epoch_, INT_MAX);
}

}  // namespace varek_core
