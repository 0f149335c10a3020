#pragma once
// TaskStack: a growable stack of NodeInfo for the tasks a worker keeps.
//
// std::vector<NodeInfo>::push_back is not inlined on the per-task path, and
// building a task in a temporary and then copying it in reads back 16-byte
// halves of a record just written field by field (a failed store forward,
// ~15 cycles, several times per task in a chain). `emplace` hands out the
// slot itself, so a task is written once, in place. Growth is out of line
// and keeps its capacity.
//
// Single-threaded: owned by one thread's scratch.

#include <cstddef>
#include <cstdlib>
#include <cstring>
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
  void pop() { --size_; }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    while (capacity_ < n) grow();
  }

 private:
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
