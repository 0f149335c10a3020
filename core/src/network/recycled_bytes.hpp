#pragma once
// RecycledBytes: the Bytes values that carry received datagrams into the
// graph, reused once the graph lets go of them.
//
// A datagram's buffer becomes a Bytes value without a copy: the receive
// buffer is swapped with the byte buffer of a value that nobody but this
// ring holds any more (the frame that used it has been reset), and that
// older buffer goes back to the receiver's pool in its place. In steady state
// a packet costs neither an allocation nor a copy, however long the graph
// keeps the payload: a value still held is skipped and looked at again a
// round later.
//
// One ring per admitting thread; the values themselves travel to any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "varek_types/cm_types.hpp"

namespace varek_core {

class RecycledBytes {
 public:
  // Values kept for reuse at most; past that a new value is handed out and
  // not kept (the graph frees it as usual).
  explicit RecycledBytes(size_t keep_at_most = 0) : keep_at_most_(keep_at_most) {}

  void set_limit(size_t keep_at_most) { keep_at_most_ = keep_at_most; }
  // Values kept (in use by the graph or free).
  size_t size() const { return count_; }

  // A Bytes value holding `buffer`'s bytes. `buffer` gets the bytes of a
  // reused value in exchange (same size), or is left empty when a new value
  // had to be made.
  varek_types::CmTypes wrap(std::vector<uint8_t>& buffer) {
    // The ring runs from the least recently handed out value (head_), the
    // likeliest to be free, to the latest. A held one (a frame waiting for a
    // lost datagram) moves to the back and is looked at again a round later.
    for (size_t probe = 0; probe < kProbes && probe < count_; ++probe) {
      varek_types::CmTypes v = pop_oldest();
      std::vector<uint8_t>* bytes = v.unique_bytes();
      if (bytes != nullptr) {
        // Another packet length (a ring outliving its run): the receiver's
        // pool must only get buffers of its own size.
        if (bytes->size() != buffer.size()) *bytes = std::vector<uint8_t>(buffer.size());
        bytes->swap(buffer);
      }
      push_latest(v);
      if (bytes != nullptr) return v;
    }
    varek_types::CmTypes fresh = varek_types::CmTypes::Bytes(std::move(buffer));
    buffer = std::vector<uint8_t>();
    if (count_ < ring_.size() || grow()) push_latest(fresh);
    return fresh;
  }

 private:
  static constexpr size_t kProbes = 8;

  varek_types::CmTypes pop_oldest() {
    varek_types::CmTypes v = std::move(ring_[head_]);
    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
    --count_;
    return v;
  }
  void push_latest(const varek_types::CmTypes& v) {
    ring_[(head_ + count_) % ring_.size()] = v;
    ++count_;
  }
  // Doubles the ring up to the limit; false when it is there.
  bool grow() {
    const size_t want = std::min(keep_at_most_, std::max<size_t>(64, 2 * ring_.size()));
    if (want <= ring_.size()) return false;
    std::vector<varek_types::CmTypes> bigger(want);
    for (size_t k = 0; k < count_; ++k) bigger[k] = std::move(ring_[(head_ + k) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
    return true;
  }

  std::vector<varek_types::CmTypes> ring_;  // capacity: ring_.size()
  size_t head_ = 0;
  size_t count_ = 0;
  size_t keep_at_most_ = 0;
};

}  // namespace varek_core
