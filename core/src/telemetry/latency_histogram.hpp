#pragma once
// Frame-latency histogram: fixed size, no allocation after construction,
// lock-free recording from any thread.
//
// Buckets are log-linear: 16 linear sub-buckets per power of two, so a
// reported percentile is within 1/16 (6.25 %) above the true value, from
// 1 ns up to 2^48 ns (~3 days); longer values land in the last bucket.
//
// Who may call what: record() from any number of threads at once (relaxed
// counters; one frame = one fetch_add on a bucket plus the max and sum);
// count(), percentile_ns(), max_ns(), mean_ns() from any thread, exact once
// the recording threads are joined, approximate while they run.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace varek_core::telemetry {

class LatencyHistogram {
 public:
  static constexpr unsigned kSubBits = 4;  // 16 sub-buckets per octave
  static constexpr unsigned kOctaves = 48;
  static constexpr size_t kBuckets = (kOctaves + 1) << kSubBits;

  void record(uint64_t ns) {
    buckets_[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(ns, std::memory_order_relaxed);
    uint64_t m = max_.load(std::memory_order_relaxed);
    while (ns > m && !max_.compare_exchange_weak(m, ns, std::memory_order_relaxed)) {
    }
  }

  uint64_t count() const {
    uint64_t n = 0;
    for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
    return n;
  }
  uint64_t max_ns() const { return max_.load(std::memory_order_relaxed); }
  uint64_t sum_ns() const { return sum_.load(std::memory_order_relaxed); }
  // Samples in bucket b (b < kBuckets): histograms of several runs merge by
  // adding these per bucket.
  uint64_t bucket_count(size_t b) const { return buckets_[b].load(std::memory_order_relaxed); }
  double mean_ns() const {
    const uint64_t n = count();
    return n == 0 ? 0.0 : static_cast<double>(sum_.load(std::memory_order_relaxed)) / static_cast<double>(n);
  }

  // Upper edge of the bucket holding quantile q (0 < q <= 1), capped at the
  // largest value seen; 0 when nothing was recorded.
  uint64_t percentile_ns(double q) const {
    const uint64_t n = count();
    if (n == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n) + 0.999999);
    if (rank == 0) rank = 1;
    if (rank > n) rank = n;
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      seen += buckets_[b].load(std::memory_order_relaxed);
      if (seen >= rank) {
        const uint64_t edge = upper_edge(b);
        const uint64_t m = max_ns();
        return edge < m ? edge : m;
      }
    }
    return max_ns();
  }

  static size_t bucket_of(uint64_t ns) {
    if (ns < (uint64_t{1} << kSubBits)) return static_cast<size_t>(ns);
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(ns));  // >= kSubBits
    const unsigned octave = top - kSubBits + 1;
    if (octave > kOctaves) return kBuckets - 1;
    const uint64_t sub = (ns >> (top - kSubBits)) & ((uint64_t{1} << kSubBits) - 1);
    return (static_cast<size_t>(octave) << kSubBits) + static_cast<size_t>(sub);
  }
  // Largest value that falls into bucket b.
  static uint64_t upper_edge(size_t b) {
    const size_t octave = b >> kSubBits;
    const uint64_t sub = b & ((size_t{1} << kSubBits) - 1);
    if (octave == 0) return sub;
    const unsigned top = static_cast<unsigned>(octave) + kSubBits - 1;
    const uint64_t base = (uint64_t{1} << top) | (sub << (top - kSubBits));
    return base + (uint64_t{1} << (top - kSubBits)) - 1;
  }

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  alignas(64) std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> max_{0};
};

}  // namespace varek_core::telemetry
