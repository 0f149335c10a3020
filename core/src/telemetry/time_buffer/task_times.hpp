#pragma once
// The task times of one finished frame: for every task name, its entries in
// arrival order.
//
// Built once when the frame is finished and immutable afterwards. Entries of
// one name are contiguous and the whole frame sits in one block of the
// frame arena, so finishing a frame allocates nothing of its own however
// many tasks it timed (a map of per-name lists would cost several
// allocations per name).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/time_buffer/frame_arena.hpp"
#include "telemetry/time_buffer/name_table.hpp"

namespace varek_core::telemetry {

using Duration = std::chrono::nanoseconds;

struct TaskTime {
  uint64_t worker;  // core id of the worker, or kRuntimeWorker
  Duration duration;
};

// One entry of a frame in progress, its name interned.
struct NamedTaskTime {
  uint32_t name;
  TaskTime time;
};

class TaskTimes {
 public:
  // (task name, its entries in arrival order)
  using value_type = std::pair<std::string_view, std::span<const TaskTime>>;
  using const_iterator = const value_type*;

  TaskTimes() = default;
  // Groups `entries` by name into storage from `arena`; names keep the order
  // of their first entry. `scratch` is the caller's reusable workspace.
  TaskTimes(std::span<const NamedTaskTime> entries, const NameTable& names, FrameArena& arena,
            std::vector<uint32_t>& scratch);

  TaskTimes(const TaskTimes&) = delete;
  TaskTimes& operator=(const TaskTimes&) = delete;

  const_iterator begin() const { return groups_.data(); }
  const_iterator end() const { return groups_.data() + groups_.size(); }
  size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  // Linear in the number of names; for inspection, not for hot paths.
  const_iterator find(std::string_view name) const;
  // The entries of `name`; std::out_of_range when it has none.
  std::span<const TaskTime> at(std::string_view name) const;

 private:
  std::span<const value_type> groups_;  // point into storage_
  std::shared_ptr<const void> storage_;
  NameTable::Storage names_;  // keeps the name characters alive
};

}  // namespace varek_core::telemetry
