#pragma once
// One producer thread's lane of the timing collector: a single-producer,
// single-consumer ring of fixed 16-byte entries.
//
// The producer writes an entry and publishes its count with a release store
// (a plain store on x86): no atomic read-modify-write, no lock, no allocation.
// The consumer, the holder of the collector's lock, files entries in batches.
// When the ring is full the producer asks the consumer to drain and waits;
// memory is the ring's, fixed at creation.
//
// Who may call what: push* only from the owning thread (the shared lane 0
// under its mutex); consume only under the collector's lock.

#include <cpuid.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace varek_core::telemetry {

// value: a duration (ns, or task-clock ticks with kTicks), or a clock reading
// (frame events: ticks, or monotonic ns), or a worker value (kSetWorker).
// head: bits 0..21 name id, 24..27 kind, bit 28 runtime step, bit 29 ticks.
// seq: the low 16 bits of the frame's sequence number in its slot.
struct TimeEntry {
  uint64_t value = 0;
  uint32_t head = 0;
  uint16_t slot = 0;
  uint16_t seq = 0;

  enum Kind : uint32_t { kTask = 0, kFrameStart = 1, kFrameEnd = 2, kSetWorker = 3 };
  static constexpr uint32_t kNameMask = (1u << 22) - 1;
  static constexpr uint32_t kRuntime = 1u << 28;
  static constexpr uint32_t kTicks = 1u << 29;

  Kind kind() const { return static_cast<Kind>((head >> 24) & 0xF); }
  uint32_t name() const { return head & kNameMask; }
  static uint32_t make_head(Kind k, uint32_t name, uint32_t flags) { return (static_cast<uint32_t>(k) << 24) | name | flags; }
};
static_assert(sizeof(TimeEntry) == 16);

// Whether the processor has PREFETCHW (CPUID 0x80000001, ECX bit 8).
inline const bool kPrefetchForWrite = [] {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 8)) != 0;
}();
inline void prefetch_for_write(const void* p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p))); }

class TimeLane {
 public:
  // Entries a lane holds (512 KiB): the consumer files every 200 µs, well
  // within the time a busy producer takes to fill a lane; it is nudged when
  // a lane is half full all the same (a nudge costs the producer a system
  // call when the consumer sleeps, which would show in the next task's time)
  // and drains before the producer must wait (or, when the consumer is busy
  // elsewhere, drain it itself). It also
  // bounds what one filing pass holds in open frames (24 bytes an entry),
  // which is what a timed run's peak memory grows with when the timing
  // thread is held up.
  static constexpr size_t kCapacity = size_t{1} << 15;
  static constexpr size_t kCheckEvery = 4096;
  static constexpr size_t kWriteAhead = 64;  // entries: 16 lines

  TimeLane() : ring_(new TimeEntry[kCapacity]) {}

  // Producer side. `wait` is called while the ring is full, `nudge` when
  // a check (every kCheckEvery entries) finds it half full.
  template <class Wait, class Nudge>
  void push(const TimeEntry& e, Wait&& wait, Nudge&& nudge) {
    if (head_ - cached_tail_ >= kCapacity) [[unlikely]] {
      cached_tail_ = tail_.load(std::memory_order_acquire);
      while (head_ - cached_tail_ >= kCapacity) {
        wait();
        cached_tail_ = tail_.load(std::memory_order_acquire);
      }
    }
    ring_[head_ & (kCapacity - 1)] = e;
    ++head_;
    published_.store(head_, std::memory_order_release);
    // The consumer read the lines ahead one lap ago: claim them for writing
    // before the stores get there, so no store waits for a line to come back.
    if ((head_ & 3) == 0 && kPrefetchForWrite) prefetch_for_write(&ring_[(head_ + kWriteAhead) & (kCapacity - 1)]);
    // Now and then: is the consumer half a lane behind?
    if ((head_ & (kCheckEvery - 1)) == 0) [[unlikely]] {
      cached_tail_ = tail_.load(std::memory_order_acquire);
      if (head_ - cached_tail_ >= kCapacity / 2) nudge();
    }
  }

  // The worker value the producer last announced (kSetWorker).
  uint64_t announced_worker = ~uint64_t{0} - 1;

  // Consumer side: entries published up to now.
  uint64_t published() const { return published_.load(std::memory_order_acquire); }
  // Calls fn(entry, its position) for entries [consumed, until), frees
  // their room, and returns how many there were.
  template <class Fn>
  size_t consume(uint64_t until, Fn&& fn) {
    const uint64_t from = tail_.load(std::memory_order_relaxed);
    uint64_t t = from;
    while (t < until) {
      fn(ring_[t & (kCapacity - 1)], t);
      ++t;
      // Free room as we go: a waiting producer need not wait for the batch.
      if ((t & 1023) == 0) tail_.store(t, std::memory_order_release);
    }
    tail_.store(t, std::memory_order_release);
    return static_cast<size_t>(t - from);
  }

 private:
  std::unique_ptr<TimeEntry[]> ring_;
  // Producer's line.
  alignas(64) uint64_t head_ = 0;
  uint64_t cached_tail_ = 0;
  std::atomic<uint64_t> published_{0};
  // Consumer's line.
  alignas(64) std::atomic<uint64_t> tail_{0};
};

}  // namespace varek_core::telemetry
