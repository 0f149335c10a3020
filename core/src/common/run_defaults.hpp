#pragma once
// Default run settings, in one place: the command line's defaults, the
// runtime configuration's and the receivers'. Constants only.

#include <cstdint>

namespace varek_core::defaults {

inline constexpr uint64_t kWorkers = 1;
inline constexpr uint64_t kCoreOffset = 1;
inline constexpr uint64_t kSystemThreads = 1;
inline constexpr uint64_t kSlots = 1;
inline constexpr uint64_t kMaxFrames = 1;
inline constexpr uint64_t kBatchingSize = 1;
inline constexpr uint64_t kBatchingLimitUs = 10;
inline constexpr uint64_t kSchedFlushThreshold = 3;
inline constexpr uint64_t kBatchQueueCapacity = 65536;
inline constexpr uint32_t kSpinIterations = 32;
inline constexpr uint32_t kSpinWaitSpinIters = 64;
inline constexpr uint32_t kSpinWaitYieldIters = 256;
inline constexpr uint64_t kSpinWaitParkNs = 100;
inline constexpr uint64_t kSocketRecvBufBytes = 16777216;
inline constexpr uint64_t kRecvPoolSize = 1024;

}  // namespace varek_core::defaults
