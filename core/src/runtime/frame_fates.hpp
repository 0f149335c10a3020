#pragma once
// Which network frames were dropped or finished, for a window of recent
// frame numbers, in memory that does not grow with the run's length.
//
// Frame f lives in entry f mod window, tagged with f. An entry is taken over
// only by a higher frame, so a frame's fate is known while no frame a whole
// window higher has been marked; after that it reads as neither dropped nor
// finished (a datagram that late is admitted as a new frame, which the
// incomplete-frame timeout completes). The window covers many times the
// frames a run can hold at once (slots plus parked frames), so live frames
// never share an entry in practice.
//
// Frames from `trackable` on are outside the tracked range altogether (the
// caller refuses to park them); they are never marked.
//
// Thread safety: any thread, any time; each entry is one atomic word.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace varek_core {

class FrameFates {
 public:
  static constexpr uint64_t kMaxWindow = uint64_t{1} << 16;

  // `trackable`: frame numbers below it are tracked; the window is the
  // smaller of it and kMaxWindow (rounded up to a power of two).
  void init(uint64_t trackable) {
    trackable_ = std::min<uint64_t>(trackable, uint64_t{1} << 61);
    const uint64_t w = std::bit_ceil(std::max<uint64_t>(1, std::min(trackable_, kMaxWindow)));
    mask_ = w - 1;
    entries_ = std::make_unique<std::atomic<uint64_t>[]>(w);
    for (uint64_t k = 0; k < w; ++k) entries_[k].store(0, std::memory_order_relaxed);
  }
  uint64_t trackable() const { return trackable_; }
  uint64_t window() const { return entries_ ? mask_ + 1 : 0; }

  bool dropped(uint64_t frame) const { return (bits_of(frame) & kDropped) != 0; }
  bool finished(uint64_t frame) const { return (bits_of(frame) & kFinished) != 0; }

  // True for the one call that marks the frame dropped.
  bool mark_dropped(uint64_t frame) { return mark(frame, kDropped); }
  void mark_finished(uint64_t frame) { (void)mark(frame, kFinished); }
  // For a window used as a set of frames seen: true for the first call.
  bool mark_seen(uint64_t frame) { return mark(frame, kDropped); }

 private:
  static constexpr uint64_t kDropped = 1, kFinished = 2;
  // Entry word: (frame + 1) << 2 | fate bits; 0 is empty.
  uint64_t bits_of(uint64_t frame) const {
    if (frame >= trackable_) return 0;
    const uint64_t w = entries_[frame & mask_].load(std::memory_order_acquire);
    return (w >> 2) == frame + 1 ? (w & 3) : 0;
  }
  bool mark(uint64_t frame, uint64_t bit) {
    if (frame >= trackable_) return false;
    std::atomic<uint64_t>& e = entries_[frame & mask_];
    uint64_t w = e.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t tag = w >> 2;
      uint64_t next = 0;
      if (tag == frame + 1) {
        if (w & bit) return false;
        next = w | bit;
      } else if (tag < frame + 1) {
        next = ((frame + 1) << 2) | bit;
      } else {
        return true;  // a higher frame holds the entry: this fate is not kept
      }
      if (e.compare_exchange_weak(w, next, std::memory_order_acq_rel)) return true;
    }
  }

  uint64_t trackable_ = 0;
  uint64_t mask_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> entries_;
};

// Reads one fate of frames by number, like an array of flags:
// `view[f].load()`.
class FrameFateView {
 public:
  enum class Fate : uint8_t { Dropped, Finished };
  struct Flag {
    const FrameFates* fates;
    Fate fate;
    uint64_t frame;
    bool load(std::memory_order = std::memory_order_seq_cst) const {
      return fate == Fate::Dropped ? fates->dropped(frame) : fates->finished(frame);
    }
  };
  FrameFateView(const FrameFates& fates, Fate fate) : fates_(&fates), fate_(fate) {}
  Flag operator[](uint64_t frame) const { return Flag{fates_, fate_, frame}; }

 private:
  const FrameFates* fates_;
  Fate fate_;
};

}  // namespace varek_core
