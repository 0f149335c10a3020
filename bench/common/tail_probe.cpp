// The machine's own tail for work of a frame's length: times N repetitions of
// a fixed compute loop of about `us` microseconds and prints p50, p99, p99.9
// and the maximum. Run pinned like a worker (chrt -f 50 taskset -c 1
// tail_probe 10): a frame of the engine cannot have a shorter tail than a loop
// of the same length on the same core, whatever the engine does.
//
//   tail_probe [us=10] [repetitions=100000]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t spin(uint64_t steps, uint64_t x) {
  for (uint64_t i = 0; i < steps; ++i) {
    x = x * 3 + i;
    asm volatile("" : "+r"(x));
  }
  return x;
}

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double target_us = argc > 1 ? std::atof(argv[1]) : 10.0;
  const long reps = argc > 2 ? std::atol(argv[2]) : 100000;
  if (target_us <= 0 || reps <= 0) {
    std::fprintf(stderr, "usage: tail_probe [us > 0] [repetitions > 0]\n");
    return 2;
  }
  // Steps per microsecond, from the fastest of a few calibration rounds.
  uint64_t x = 1;
  double best = 1e30;
  for (int k = 0; k < 20; ++k) {
    const auto a = Clock::now();
    x = spin(100000, x);
    best = std::min(best, us_between(a, Clock::now()));
  }
  const auto steps = static_cast<uint64_t>(target_us * 100000 / best);
  std::vector<double> t(static_cast<size_t>(reps));
  for (double& v : t) {
    const auto a = Clock::now();
    x = spin(steps, x);
    v = us_between(a, Clock::now());
  }
  std::sort(t.begin(), t.end());
  const auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<size_t>(q * static_cast<double>(t.size())))]; };
  std::printf("p50 %.1f us  p99 %.1f us (%.2fx p50)  p99.9 %.1f us  max %.1f us\n", at(0.5), at(0.99),
              at(0.99) / at(0.5), at(0.999), t.back());
  return x == 0 ? 1 : 0;
}
