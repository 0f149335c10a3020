// Prints the time of one step of a two-cycle dependent chain (x = 3x + i), in
// ns: a reading of the calling core's clock. Run it pinned to the core under
// test (taskset -c N) before and after a benchmark; on this machine it reads
// about 0.6 ns in the fast state and 0.85-0.95 ns when the host has lowered
// the clock, and figures from the two states do not compare.
#include <chrono>
#include <cstdint>
#include <cstdio>

int main() {
  constexpr uint64_t kSteps = 200'000'000;
  uint64_t x = 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kSteps; ++i) {
    x = x * 3 + i;
    asm volatile("" : "+r"(x));  // keeps the chain: no vectorising, no closed form
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%.3f\n", std::chrono::duration<double, std::nano>(t1 - t0).count() / kSteps);
  return x == 0 ? 1 : 0;  // uses x
}
