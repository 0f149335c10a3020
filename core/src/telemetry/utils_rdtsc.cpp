#include "telemetry/utils_rdtsc.hpp"

#include <time.h>

#include <cstdint>

#include "common/fatal.hpp"

namespace varek_core::telemetry {

namespace {

// 500 000 steps, as 1000 x 500 so the compile-time evaluation stays under
// the compiler's per-loop iteration limit.
constexpr uint64_t kBusyOuter = 1000;
constexpr uint64_t kBusyInner = 500;
constexpr uint64_t kBusySeed = 0x9E3779B97F4A7C15ull;

// xorshift64*: a serial dependency chain the compiler cannot shorten.
constexpr uint64_t busy_work(uint64_t x) {
  uint64_t acc = 0;
  for (uint64_t o = 0; o < kBusyOuter; ++o) {
    for (uint64_t i = 0; i < kBusyInner; ++i) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      acc += x * 0x2545F4914F6CDD1Dull;
    }
  }
  return acc;
}

// Computed at compile time; the run below starts from a volatile seed so it
// cannot be folded away.
constexpr uint64_t kBusyExpected = busy_work(kBusySeed);

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

double measure_rdtsc_freq() {
  volatile uint64_t seed = kBusySeed;
  const int64_t wall0 = realtime_ns();
  const uint64_t tsc0 = rdtscp();
  const uint64_t result = busy_work(seed);
  const int64_t wall1 = realtime_ns();
  const uint64_t tsc1 = rdtscp();
  if (result != kBusyExpected) fatal("Error in RDTSC freq measurement");
  const double elapsed_ns = static_cast<double>(wall1 - wall0);
  const double freq = static_cast<double>(tsc1 - tsc0) / elapsed_ns;
  // Also rejects NaN (zero elapsed time) and negative clock steps.
  if (!(freq >= 1.0 && freq <= 4.0)) fatalf("Invalid RDTSC frequency {:.2f}", freq);
  return freq;
}

double RDTSC_FREQ_GHZ() {
  static const double freq = measure_rdtsc_freq();
  return freq;
}

}  // namespace varek_core::telemetry
