#pragma once
// Builds TimeBuffer histories from a compact description of finished frames.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "telemetry/time_buffer/buffer.hpp"

namespace timing_fixture {

using varek_core::telemetry::Duration;
using varek_core::telemetry::TimeBuffer;
using varek_core::telemetry::TimeValue;

inline constexpr uint64_t kRt = varek_core::telemetry::kRuntimeWorker;

struct Task {
  std::string name;
  uint64_t worker;
  int64_t ns;
};

struct Frame {
  uint64_t slot;
  int64_t total_ns;
  std::vector<Task> tasks;
};

inline Duration us(double v) { return Duration{static_cast<int64_t>(v * 1000)}; }

// Frames are finished in the order given, each with a monotonic start at 0.
inline TimeBuffer make_buffer(size_t slots, size_t system_slots, const std::vector<Frame>& frames,
                              bool use_rdtsc = false) {
  TimeBuffer b(slots, system_slots, use_rdtsc);
  for (const Frame& f : frames) {
    b.start_slot_processing_with_time(f.slot, TimeValue::monotonic(0, 0));
    for (const Task& t : f.tasks) b.add_task_time(f.slot, t.name, t.worker, Duration{t.ns});
    b.finish_slot_processing_with_time(
        f.slot, TimeValue::monotonic(static_cast<uint64_t>(f.total_ns / 1'000'000'000),
                                     static_cast<uint32_t>(f.total_ns % 1'000'000'000)));
  }
  return b;
}

}  // namespace timing_fixture
