#pragma once
// use_workers values: a worker count or an inclusive worker range.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "varek_types/result.hpp"

namespace varek_core {

// Half-open range of worker indices; the text form "0-7" is inclusive.
struct WorkerRange {
  uint64_t start = 0;
  uint64_t end = 0;

  static varek_types::Result<WorkerRange> parse(std::string_view text);
  std::string display() const;     // "0-7" or "[empty]"
  std::string debug_text() const;  // "WorkerRange { start: 0, end: 8 }"
  friend auto operator<=>(const WorkerRange&, const WorkerRange&) = default;
};

struct WorkerRangeSpec {
  struct Count {
    uint64_t n;
    friend auto operator<=>(const Count&, const Count&) = default;
  };
  std::variant<Count, WorkerRange> value;

  static varek_types::Result<WorkerRangeSpec> parse(std::string_view text);
  std::string display() const;  // "4 workers" or "workers 0-7"
  const WorkerRange* range() const { return std::get_if<WorkerRange>(&value); }
  friend auto operator<=>(const WorkerRangeSpec&, const WorkerRangeSpec&) = default;
};

}  // namespace varek_core

template <>
struct std::hash<varek_core::WorkerRange> {
  size_t operator()(const varek_core::WorkerRange& r) const noexcept {
    return std::hash<uint64_t>{}(r.start * 1000003u ^ r.end);
  }
};
template <>
struct std::hash<varek_core::WorkerRangeSpec> {
  size_t operator()(const varek_core::WorkerRangeSpec& s) const noexcept {
    if (auto* r = s.range()) return std::hash<varek_core::WorkerRange>{}(*r) ^ 0x9e37;
    return std::hash<uint64_t>{}(std::get<varek_core::WorkerRangeSpec::Count>(s.value).n);
  }
};
