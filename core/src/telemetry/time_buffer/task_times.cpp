#include "telemetry/time_buffer/task_times.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace varek_core::telemetry {

TaskTimes::TaskTimes(std::span<const NamedTaskTime> entries, const NameTable& names, FrameArena& arena,
                     std::vector<uint32_t>& scratch)
    : names_(names.storage()) {
  // Counting sort by name id. scratch[id] holds the count of a name, then the
  // next free position of its group; it is all zeros again on return. The
  // ids in order of first entry are kept behind the counts (zeros again on
  // return too).
  const size_t n_names = names.size();
  if (scratch.size() < 2 * n_names) scratch.resize(2 * n_names, 0);
  uint32_t* count = scratch.data();
  uint32_t* order = scratch.data() + n_names;
  size_t distinct = 0;
  for (const NamedTaskTime& e : entries) {
    if (count[e.name]++ == 0) order[distinct++] = e.name;
  }

  static_assert(alignof(value_type) <= 16 && alignof(TaskTime) <= 16);
  const size_t group_bytes = (distinct * sizeof(value_type) + 15) / 16 * 16;
  FrameArena::Block block = arena.allocate(group_bytes + entries.size() * sizeof(TaskTime));
  auto* groups = reinterpret_cast<value_type*>(block.data);
  auto* times = reinterpret_cast<TaskTime*>(block.data + group_bytes);

  uint32_t start = 0;
  for (size_t g = 0; g < distinct; ++g) {
    const uint32_t id = order[g];
    new (&groups[g]) value_type(names.name(id), std::span<const TaskTime>(times + start, count[id]));
    const uint32_t c = count[id];
    count[id] = start;
    start += c;
  }
  for (const NamedTaskTime& e : entries) new (&times[count[e.name]++]) TaskTime(e.time);
  // Both halves back to zeros: when more names arrive, the scratch grows and
  // part of this frame's order list becomes counts of the next frame.
  for (size_t g = 0; g < distinct; ++g) {
    count[order[g]] = 0;
    order[g] = 0;
  }
  groups_ = std::span<const value_type>(groups, distinct);
  storage_ = std::move(block.owner);
}

TaskTimes::const_iterator TaskTimes::find(std::string_view name) const {
  return std::find_if(begin(), end(), [&](const value_type& g) { return g.first == name; });
}

std::span<const TaskTime> TaskTimes::at(std::string_view name) const {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("no task times for " + std::string(name));
  return it->second;
}

}  // namespace varek_core::telemetry
