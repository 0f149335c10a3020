#pragma once
// LockFreeResultMap: one result cell per (slot, node, instance).
//
// A cell is written once per frame by the worker that ran the instance and
// read by the workers of its successors after the resolver has seen that
// instance complete; the tag store (release) publishes the cell and the tag
// load (acquire) pairs with it. No operation locks.
//
// Values that CmTypes keeps in one word (the scalars, the Ref/Res/Dep/Init
// markers and None) are stored inline in the payload word, so storing them
// never allocates. Every other value is moved into one heap copy. A boxed
// cell must not be overwritten while a reader may still be copying it; the
// runtime writes each cell once per frame and clears a slot only when none of
// its tasks is in flight.
//
// Out-of-range set/reinit arguments are internal errors and end the process;
// get/is_filled report an empty cell instead.
//
// Who may call what:
//  - set: any thread, once per cell and frame (the worker that ran the
//    instance, or the thread resolving a received packet or a skipped
//    instance), concurrently with sets of other cells.
//  - get, try_get, is_filled: any thread, concurrently with each other and
//    with set; a value is seen once the completion that published it is.
//  - reinit_slot: the thread that completes the slot's frame, only while no
//    task of the slot is in flight.
//  - num_slots, num_nodes, slot_stride, node_offset, node_factor: any thread
//    (fixed at construction).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/node_info.hpp"
#include "common/fatal.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

class LockFreeResultMap {
 public:
  // Cells for `num_slots` slots of nodes with these factors (node id = position), all empty.
  LockFreeResultMap(std::vector<uint64_t> node_factors, uint64_t num_slots) {
    init(std::move(node_factors), num_slots);
  }
  LockFreeResultMap(const LockFreeResultMap&) = delete;
  LockFreeResultMap& operator=(const LockFreeResultMap&) = delete;
  ~LockFreeResultMap() {
    for (uint64_t c = 0; c < num_cells_; ++c) delete boxed_[c].load(std::memory_order_acquire);
  }

  void set(const NodeInfo& info, varek_types::CmTypes value) {
    if (info.slot >= num_slots_ || info.node >= num_nodes_)
      fatalf("Invalid node_info: slot={}, id={}", info.slot, info.node);
    if (info.index >= node_factors_[info.node]) fatalf("Index {} out of bounds for node {}", info.index, info.node);
    set_cell(info.slot, node_offsets_[info.node] + info.index, std::move(value));
  }

  // The cells of one slot, located once. A thread that reads and writes many
  // cells of a slot in a row (a whole frame) keeps these pointers in
  // registers; through the map they are reloaded around every call. Same
  // rules as set_cell and try_get_cell; valid while the map lives.
  class SlotView {
   public:
    // `offset`: node_offset(node) + index with index below the node's factor.
    [[gnu::always_inline]] void set(uint64_t offset, varek_types::CmTypes value) const {
      store(tags_, values_, boxed_, offset, std::move(value));
    }
    [[gnu::always_inline]] bool try_get(uint64_t offset, varek_types::CmTypes& out) const {
      return load(tags_, values_, boxed_, offset, out);
    }

   private:
    friend class LockFreeResultMap;
    std::atomic<uint8_t>* tags_ = nullptr;
    std::atomic<uint64_t>* values_ = nullptr;
    std::atomic<varek_types::CmTypes*>* boxed_ = nullptr;
  };
  // `slot` in range (no range check).
  SlotView slot_view(uint64_t slot) const {
    SlotView v;
    const uint64_t base = slot * slot_stride_;
    v.tags_ = tags_.get() + base;
    v.values_ = inline_values_.get() + base;
    v.boxed_ = boxed_.get() + base;
    return v;
  }

  // The same for a cell the caller's plan names: `offset` is
  // node_offset(node) + index with index below the node's factor, and `slot`
  // is in range (no range checks: the per-task path).
  [[gnu::always_inline]] void set_cell(uint64_t slot, uint64_t offset, varek_types::CmTypes value) {
    store(tags_.get(), inline_values_.get(), boxed_.get(), slot * slot_stride_ + offset, std::move(value));
  }
  [[gnu::always_inline]] bool try_get_cell(uint64_t slot, uint64_t offset, varek_types::CmTypes& out) const {
    return load(tags_.get(), inline_values_.get(), boxed_.get(), slot * slot_stride_ + offset, out);
  }

  // A copy of the cell's value (sharing any payload), or nothing when empty.
  std::optional<varek_types::CmTypes> get(const NodeInfo& info) const {
    return get(info.slot, info.node, info.index);
  }
  std::optional<varek_types::CmTypes> get(uint64_t slot, uint64_t node, uint64_t index) const {
    varek_types::CmTypes out;
    if (!try_get(slot, node, index, out)) return std::nullopt;
    return out;
  }
  // Allocation-free read: fills `out` and returns true when the cell holds a value.
  bool try_get(uint64_t slot, uint64_t node, uint64_t index, varek_types::CmTypes& out) const {
    if (slot >= num_slots_ || node >= num_nodes_ || index >= node_factors_[node]) return false;
    return try_get_cell(slot, node_offsets_[node] + index, out);
  }
  // Whether the cell holds a value (out-of-range arguments: false).
  bool is_filled(uint64_t slot, uint64_t node, uint64_t index) const {
    if (slot >= num_slots_ || node >= num_nodes_ || index >= node_factors_[node]) return false;
    return tags_[cell(slot, node, index)].load(std::memory_order_acquire) != kEmpty;
  }

  // Empties every cell of the slot and frees its boxed values. Only while no
  // task of the slot is in flight.
  void reinit_slot(uint64_t slot) {
    if (slot >= num_slots_) fatalf("Slot {} out of bounds", slot);
    const uint64_t begin = slot * slot_stride_;
    // Plain stores, not exchanges: nothing writes the slot's cells now, and
    // an exchange per cell costs more than the rest of a small frame's restart.
    for (uint64_t c = begin; c < begin + slot_stride_; ++c) {
      const uint8_t tag = tags_[c].load(std::memory_order_relaxed);
      if (tag == kEmpty) continue;
      tags_[c].store(kEmpty, std::memory_order_relaxed);
      if (tag == kBoxed) delete boxed_[c].exchange(nullptr, std::memory_order_acq_rel);
    }
    // The empty cells are published by the restart that follows (the next
    // frame's tasks are dispatched with release).
  }

  uint64_t num_slots() const { return num_slots_; }
  uint64_t num_nodes() const { return num_nodes_; }
  uint64_t slot_stride() const { return slot_stride_; }
  uint64_t node_offset(uint64_t node) const { return node_offsets_[node]; }
  uint64_t node_factor(uint64_t node) const { return node_factors_[node]; }

 private:
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kBoxed = 255;

  // Cell `c` of the arrays given (the map's, or a slot's part of them).
  [[gnu::always_inline]] static void store(std::atomic<uint8_t>* tags, std::atomic<uint64_t>* values,
                                           std::atomic<varek_types::CmTypes*>* boxed, uint64_t c,
                                           varek_types::CmTypes value) {
    const varek_types::Tag t = value.tag();
    if (stores_inline(t)) [[likely]] {
      values[c].store(value.raw_bits(), std::memory_order_relaxed);
      tags[c].store(inline_tag(t), std::memory_order_release);
      return;
    }
    store_boxed(tags, boxed, c, std::move(value));
  }
  [[gnu::always_inline]] static bool load(const std::atomic<uint8_t>* tags, const std::atomic<uint64_t>* values,
                                          const std::atomic<varek_types::CmTypes*>* boxed, uint64_t c,
                                          varek_types::CmTypes& out) {
    const uint8_t tag = tags[c].load(std::memory_order_acquire);
    if (tag == kEmpty) return false;
    if (tag == kBoxed) [[unlikely]] {
      const varek_types::CmTypes* p = boxed[c].load(std::memory_order_acquire);
      if (p == nullptr) return false;
      out = *p;
      return true;
    }
    out = rebuild(tag, values[c].load(std::memory_order_relaxed));
    return true;
  }
  static void store_boxed(std::atomic<uint8_t>* tags, std::atomic<varek_types::CmTypes*>* boxed, uint64_t c,
                          varek_types::CmTypes value) {
    auto* copy = new varek_types::CmTypes(std::move(value));
    varek_types::CmTypes* old = boxed[c].exchange(copy, std::memory_order_acq_rel);
    tags[c].store(kBoxed, std::memory_order_release);
    delete old;
  }

  static bool stores_inline(varek_types::Tag t) {
    using varek_types::Tag;
    return varek_types::is_inline_scalar(t) || t == Tag::Ref || t == Tag::Res || t == Tag::Dep ||
           t == Tag::None || t == Tag::Init;
  }
  // Inline tags are the value's own tag plus one, so 0 stays "empty".
  static uint8_t inline_tag(varek_types::Tag t) { return static_cast<uint8_t>(static_cast<uint8_t>(t) + 1); }

  static varek_types::CmTypes rebuild(uint8_t tag, uint64_t bits) {
    using varek_types::CmTypes;
    using varek_types::Tag;
    const auto t = static_cast<Tag>(tag - 1);
    if (!stores_inline(t)) fatalf("internal error: entered unreachable code: invalid inline tag {}", tag);
    if (t == Tag::Bool) return CmTypes::Bool(bits != 0);
    if (t == Tag::Char) {
      // Not a Unicode scalar value (surrogate or past the last code point): code 0.
      const bool valid = bits <= 0x10FFFF && !(bits >= 0xD800 && bits <= 0xDFFF);
      return CmTypes::Char(valid ? static_cast<char32_t>(bits) : U'\0');
    }
    return CmTypes::from_raw(t, bits);
  }

  void init(std::vector<uint64_t> factors, uint64_t num_slots) {
    node_factors_ = std::move(factors);
    num_nodes_ = node_factors_.size();
    num_slots_ = num_slots;
    node_offsets_.resize(num_nodes_);
    uint64_t sum = 0;
    for (uint64_t n = 0; n < num_nodes_; ++n) {
      node_offsets_[n] = sum;
      sum += node_factors_[n];
    }
    slot_stride_ = sum;
    num_cells_ = num_slots_ * slot_stride_;
    boxed_ = std::make_unique<std::atomic<varek_types::CmTypes*>[]>(num_cells_);
    inline_values_ = std::make_unique<std::atomic<uint64_t>[]>(num_cells_);
    tags_ = std::make_unique<std::atomic<uint8_t>[]>(num_cells_);
    for (uint64_t c = 0; c < num_cells_; ++c) {
      boxed_[c].store(nullptr, std::memory_order_relaxed);
      inline_values_[c].store(0, std::memory_order_relaxed);
      tags_[c].store(kEmpty, std::memory_order_relaxed);
    }
  }
  uint64_t cell(uint64_t slot, uint64_t node, uint64_t index) const {
    return slot * slot_stride_ + node_offsets_[node] + index;
  }

  std::unique_ptr<std::atomic<varek_types::CmTypes*>[]> boxed_;
  std::unique_ptr<std::atomic<uint64_t>[]> inline_values_;
  std::unique_ptr<std::atomic<uint8_t>[]> tags_;
  std::vector<uint64_t> node_offsets_;
  std::vector<uint64_t> node_factors_;
  uint64_t slot_stride_ = 0;
  uint64_t num_nodes_ = 0;
  uint64_t num_slots_ = 0;
  uint64_t num_cells_ = 0;
};

}  // namespace varek_core
