#pragma once
// WorkerAffinityConfig: numbered worker groups derived from the distinct
// use_workers ranges of a graph. Built once before the scheduler starts, then
// read-only. Group 0 is never a range: it is the scheduler's global group.

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "graph/worker_range.hpp"

namespace varek_core {

struct WorkerAffinityConfig {
  // (group id, range) in ascending range order; ids are 1, 2, 3, ...
  std::vector<std::pair<uint64_t, WorkerRange>> groups;
  std::unordered_map<WorkerRange, uint64_t> range_to_group;
  // An entry for every worker 0 .. total-1: ids (ascending) of the groups
  // whose range contains the worker; empty when none does.
  std::unordered_map<uint64_t, std::vector<uint64_t>> worker_to_groups;

  // `specs` is any iterable of WorkerRangeSpec (a set of the graph's distinct
  // specs). Count specs create no group. A range ending past `total_workers`
  // is fatal.
  template <class Specs>
  static WorkerAffinityConfig from_worker_specs(const Specs& specs, uint64_t total_workers) {
    std::set<WorkerRange> ranges;
    for (const WorkerRangeSpec& s : specs)
      if (const WorkerRange* r = s.range()) ranges.insert(*r);
    for (const WorkerRange& r : ranges) check_range(r, total_workers);
    return from_worker_ranges(ranges, total_workers);
  }

  template <class Ranges>
  static WorkerAffinityConfig from_worker_ranges(const Ranges& input, uint64_t total_workers) {
    std::set<WorkerRange> ranges(input.begin(), input.end());  // sorted, duplicates collapse
    WorkerAffinityConfig cfg;
    for (uint64_t w = 0; w < total_workers; ++w) cfg.worker_to_groups[w];
    uint64_t id = 1;
    for (const WorkerRange& r : ranges) {
      check_range(r, total_workers);
      cfg.range_to_group.emplace(r, id);
      cfg.groups.emplace_back(id, r);
      for (uint64_t w = r.start; w < r.end; ++w) cfg.worker_to_groups[w].push_back(id);
      ++id;
    }
    return cfg;
  }

  bool has_ranges() const { return !groups.empty(); }

 private:
  static void check_range(const WorkerRange& r, uint64_t total_workers) {
    if (r.end > total_workers)
      fatalf("Worker range {} exceeds total workers {}", r.debug_text(), total_workers);
  }
};

}  // namespace varek_core
