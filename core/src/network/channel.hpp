#pragma once
// BoundedChannel: a bounded multi-producer multi-consumer channel with
// non-blocking send and receive.
//
// Built on moodycamel::ConcurrentQueue plus an atomic element count that
// enforces the bound: a send first reserves room in the count and only then
// enqueues, so the queue never holds more than `capacity` items. A send that
// finds no room reports "full" and leaves the item with the caller (the
// receivers keep the buffer in their pool instead of freeing it).
//
// Thread safety: every operation may be called from any thread at any time.
// A receive may briefly miss an item whose sender has reserved room but not
// yet enqueued; it is seen by the next receive.

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>

namespace varek_core {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), queue_(capacity_) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  size_t capacity() const { return capacity_; }
  // Items sent and not yet received (exact when no operation is in flight).
  size_t size() const { return count_.load(std::memory_order_relaxed); }

  // Moves `item` in when there is room; returns false ("full") otherwise and
  // leaves `item` untouched.
  bool try_send(T& item) {
    if (!reserve(1)) return false;
    if (!queue_.enqueue(std::move(item))) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  bool try_send(T&& item) { return try_send(item); }

  // Sends as many of items[0..n) as fit, in order, moving them out; returns
  // how many were sent. The rest stay with the caller.
  size_t try_send_bulk(T* items, size_t n) {
    size_t k = reserve_up_to(n);
    if (k == 0) return 0;
    if (!queue_.enqueue_bulk(std::make_move_iterator(items), k)) {
      count_.fetch_sub(k, std::memory_order_relaxed);
      return 0;
    }
    return k;
  }

  bool try_recv(T& out) {
    if (!queue_.try_dequeue(out)) return false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Receives up to `max` items into out[0..); returns how many.
  size_t try_recv_bulk(T* out, size_t max) {
    size_t k = queue_.try_dequeue_bulk(out, max);
    if (k) count_.fetch_sub(k, std::memory_order_relaxed);
    return k;
  }

 private:
  bool reserve(size_t n) {
    size_t c = count_.load(std::memory_order_relaxed);
    do {
      if (c + n > capacity_) return false;
    } while (!count_.compare_exchange_weak(c, c + n, std::memory_order_relaxed));
    return true;
  }
  size_t reserve_up_to(size_t n) {
    size_t c = count_.load(std::memory_order_relaxed);
    size_t k;
    do {
      if (c >= capacity_) return 0;
      k = capacity_ - c < n ? capacity_ - c : n;
    } while (!count_.compare_exchange_weak(c, c + k, std::memory_order_relaxed));
    return k;
  }

  const size_t capacity_;
  std::atomic<size_t> count_{0};
  moodycamel::ConcurrentQueue<T> queue_;
};

}  // namespace varek_core
