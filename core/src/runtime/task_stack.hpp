#pragma once
// TaskStack: a growable stack of NodeInfo for the tasks a worker keeps.
//
// A kept task is usually read back a few nanoseconds after it was written,
// while the stores are still in the store buffer. A load forwards from the
// buffer only if one store covers it: a record written field by field and
// copied with 16-byte loads stalls ~15 cycles per load (several times per
// task in a chain; std::vector's push_back and copies did exactly that).
// `push` and `pop_into` move a task as two 16-byte and one 8-byte access at
// the same offsets, so the reads forward. Growth is out of line and keeps
// its capacity.
//
// Single-threaded: owned by one thread's scratch.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include <new>

#include "common/node_info.hpp"

namespace varek_core {

class TaskStack {
 public:
  TaskStack() = default;
  TaskStack(const TaskStack&) = delete;
  TaskStack& operator=(const TaskStack&) = delete;
  ~TaskStack() { std::free(data_); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  NodeInfo* begin() { return data_; }
  NodeInfo* end() { return data_ + size_; }
  const NodeInfo* begin() const { return data_; }
  const NodeInfo* end() const { return data_ + size_; }
  NodeInfo& operator[](size_t k) { return data_[k]; }
  NodeInfo& back() { return data_[size_ - 1]; }

  // A new top slot, uninitialised beyond NodeInfo's trivial copy: the caller writes every field.
  NodeInfo& emplace() {
    if (size_ == capacity_) grow();
    return data_[size_++];
  }
  void push(const NodeInfo& t) { emplace() = t; }
  // A main-node task (is_post and whole_frame false), written in the widths pop_into reads.
  void push(uint64_t slot, uint64_t index, uint64_t count, uint64_t pred_index, uint32_t gen, uint16_t node) {
    auto* p = reinterpret_cast<char*>(&emplace());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_set_epi64x(static_cast<long long>(index),
                                                                     static_cast<long long>(slot)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_set_epi64x(static_cast<long long>(pred_index),
                                                                          static_cast<long long>(count)));
    const uint64_t tail = gen | (static_cast<uint64_t>(node) << 32);
    std::memcpy(p + kTail, &tail, sizeof tail);
  }
  // Moves the top task into `out` and pops it.
  void pop_into(NodeInfo& out) {
    const char* p = reinterpret_cast<const char*>(&data_[--size_]);
    auto* o = reinterpret_cast<char*>(&out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    uint64_t tail;
    std::memcpy(&tail, p + kTail, sizeof tail);
    std::memcpy(o + kTail, &tail, sizeof tail);
  }
  void pop() { --size_; }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    while (capacity_ < n) grow();
  }

 private:
  // The layout push writes: slot, index | count, pred_index | gen, node, is_post, whole_frame.
  static constexpr size_t kTail = 32;
  static_assert(offsetof(NodeInfo, slot) == 0 && offsetof(NodeInfo, index) == 8 && offsetof(NodeInfo, count) == 16 &&
                offsetof(NodeInfo, pred_index) == 24 && offsetof(NodeInfo, gen) == kTail &&
                offsetof(NodeInfo, node) == kTail + 4 && offsetof(NodeInfo, is_post) == kTail + 6 &&
                offsetof(NodeInfo, whole_frame) == kTail + 7 &&
                sizeof(NodeInfo) == kTail + 8);

  [[gnu::noinline]] void grow() {
    const size_t cap = capacity_ == 0 ? 64 : capacity_ * 2;
    auto* fresh = static_cast<NodeInfo*>(std::malloc(cap * sizeof(NodeInfo)));
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(NodeInfo));
    std::free(data_);
    data_ = fresh;
    capacity_ = cap;
  }

  NodeInfo* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace varek_core
