#pragma once
// CompletionQueue: the bounded lock-free multi-producer multi-consumer queue
// of NodeInfo between the workers (producers) and the resolution threads
// (consumers).
//
// Built on moodycamel::ConcurrentQueue with every block allocated up front:
// try_push never allocates and fails when the preallocated blocks are in use,
// which is the bound (the capacity is rounded up to whole 32-item blocks, plus
// two spare blocks per producer thread). Emptied blocks go back to the shared
// pool, so steady-state traffic allocates nothing.
//
// Any thread may push; any thread may pop. Items pushed by one thread are
// popped in that thread's order; there is no order across producers.

#include <concurrentqueue/concurrentqueue.h>

#include <cstddef>
#include <cstdint>

#include "common/node_info.hpp"

namespace varek_core {

class CompletionQueue {
 public:
  CompletionQueue(size_t capacity, size_t producers) : capacity_(capacity), q_(capacity, 0, producers) {}

  // Non-blocking; false when the queue is full.
  bool try_push(const NodeInfo& info) { return q_.try_enqueue(info); }
  // Pops up to `max` items into `out`; returns how many.
  size_t try_pop_bulk(moodycamel::ConsumerToken& token, NodeInfo* out, size_t max) {
    return q_.try_dequeue_bulk(token, out, max);
  }
  bool try_pop(NodeInfo& out) { return q_.try_dequeue(out); }
  moodycamel::ConsumerToken consumer_token() { return moodycamel::ConsumerToken(q_); }

  size_t size_approx() const { return q_.size_approx(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  moodycamel::ConcurrentQueue<NodeInfo> q_;
};

}  // namespace varek_core
