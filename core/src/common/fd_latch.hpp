#pragma once
// FdLatch: a one-shot event that any thread, or a signal handler, can set and
// that poll(2) can wait for beside other file descriptors.
//
//   FdLatch stop;                          // before any thread may set it
//   stop.set(SIGINT);                      // async-signal-safe
//   pollfd p{stop.fd(), POLLIN, 0};        // readable once set, for good
//   poll(&p, 1, timeout_ms);
//   if (stop.is_set()) ... stop.reason() ...
//
// set() is one lock-free compare-and-swap and one write(2) to an eventfd,
// both safe in a signal handler. The first reason is kept; a later set()
// only tells its caller that the latch was set before.
//
// Who may call what: every member from any thread for the object's
// lifetime, and set() from a signal handler too.

#include <atomic>

namespace varek_core {

class FdLatch {
 public:
  // Creates the eventfd; failure is fatal (nothing could wait for the latch).
  FdLatch();
  ~FdLatch();
  FdLatch(const FdLatch&) = delete;
  FdLatch& operator=(const FdLatch&) = delete;

  // Records `reason` (0 is recorded as -1) and wakes the waiters. True for
  // the call that set the latch, false when it was set before.
  bool set(int reason) noexcept;
  bool is_set() const noexcept { return reason_.load(std::memory_order_acquire) != 0; }
  // The first reason; 0 while the latch is not set.
  int reason() const noexcept { return reason_.load(std::memory_order_acquire); }
  // Readable (POLLIN) from the first set() on.
  int fd() const noexcept { return fd_; }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "set() runs in signal handlers");
  std::atomic<int> reason_{0};
  int fd_ = -1;
};

}  // namespace varek_core
