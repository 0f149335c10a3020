/*
 * Reads the clock as time-stamp counter ticks or monotonic time, and turns two readings of the
 * same kind into nanoseconds, held between zero and the int64 maximum.
 */
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/fatal.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core::telemetry {

namespace {
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
}

TimeValue read_clock(bool use_rdtsc) {
  if (use_rdtsc) return TimeValue::ticks(rdtscp());
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeValue::monotonic(static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

Duration ticks_to_duration(uint64_t earlier, uint64_t later) {
  if (later <= earlier) return Duration{0};
  // Ticks divided by ticks per nanosecond: at 3.0 GHz, 3000 ticks give 1000 ns.
  const double ns = static_cast<double>(later - earlier) / RDTSC_FREQ_GHZ();
  // Saturate: the largest duration we can hold is int64 nanoseconds.
  if (!(ns < static_cast<double>(kMaxNs))) return Duration{kMaxNs};
  return Duration{static_cast<int64_t>(ns)};
}

Duration elapsed_between(TimeValue start, TimeValue end) {
  if (start.is_ticks() != end.is_ticks()) fatal("Cannot mix Instant and Rdtsc timing methods");
  if (start.is_ticks()) return ticks_to_duration(start.value, end.value);
  // 64-bit seconds times 1e9 can overflow 64 bits, hence the wider type. From 1 s 999,999,999 ns
  // to 2 s 5 ns is 6 ns.
  const __int128 s = static_cast<__int128>(start.value) * 1'000'000'000 + start.nanos;
  const __int128 e = static_cast<__int128>(end.value) * 1'000'000'000 + end.nanos;
  if (e <= s) return Duration{0};
  const __int128 d = e - s;
  return Duration{d > kMaxNs ? kMaxNs : static_cast<int64_t>(d)};
}

}  // namespace varek_core::telemetry
