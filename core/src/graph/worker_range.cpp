/*
 * Turns use_workers text into a worker count or a half-open index range, and back into display
 * text. Spec parsing trims first, tells the two forms apart by the dash, and hands ranges to the
 * range parser, whose error passes through unchanged; both rely on one strict number parser.
 */
#include "graph/worker_range.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

#include "graph/text_pieces.hpp"

namespace varek_core {

using varek_types::Err;
using varek_types::Result;

namespace {

using text::split;
using text::trim;

// Unsigned decimal: optional '+', at least one digit, nothing else, fits 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "4x"; a value over 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<WorkerRange> WorkerRange::parse(std::string_view text) {
  auto parts = split(text, '-');
  if (parts.size() != 2) return Err{fmt::format("Invalid range format: '{}'. Expected 'start-end'", text)};
  auto start = parse_unsigned(trim(parts[0]));
  if (!start) return Err{fmt::format("Invalid start value '{}' in range '{}'", parts[0], text)};
  auto end = parse_unsigned(trim(parts[1]));
  if (!end) return Err{fmt::format("Invalid end value '{}' in range '{}'", parts[1], text)};
  // Equal bounds pass: "5-5" becomes {5, 6}, a single worker.
  if (*end < *start) return Err{fmt::format("Invalid range '{}': start {} > end {}", text, *start, *end)};
  // The text form is inclusive; an end of u64::MAX has no exclusive successor,
  // so it saturates (no worker index gets that large).
  uint64_t excl = *end == UINT64_MAX ? UINT64_MAX : *end + 1;
  return WorkerRange{*start, excl};
}

std::string WorkerRange::display() const {
  // end is exclusive, so {0, 8} prints as 0-7; testing for empty first also keeps end - 1 from
  // wrapping when end is 0.
  if (start >= end) return "[empty]";
  return fmt::format("{}-{}", start, end - 1);
}

std::string WorkerRange::debug_text() const {
  return fmt::format("WorkerRange {{ start: {}, end: {} }}", start, end);
}

Result<WorkerRangeSpec> WorkerRangeSpec::parse(std::string_view raw) {
  std::string_view text = trim(raw);
  bool has_dash = text.find('-') != std::string_view::npos;
  if (has_dash) {
    auto parts = split(text, '-');
    // A text starting with a dash, such as "-5", skips this branch, fails as a count, and gets its
    // range error further down.
    if (parts.size() == 2 && !parts[0].empty()) {
      auto r = WorkerRange::parse(text);
      if (!r) return Err{std::move(r).error()};
      return WorkerRangeSpec{*r};
    }
  }
  if (auto n = parse_unsigned(text)) {
    if (*n == 0) return Err{std::string("Worker count must be > 0")};
    return WorkerRangeSpec{Count{*n}};
  }
  if (has_dash) {
    auto r = WorkerRange::parse(text);
    if (!r) return Err{std::move(r).error()};
    return WorkerRangeSpec{*r};
  }
  return Err{fmt::format("Invalid use_workers format '{}'. Expected count (e.g., '4') or range (e.g., '0-7')", text)};
}

std::string WorkerRangeSpec::display() const {
  if (const WorkerRange* r = range()) return "workers " + r->display();
  return fmt::format("{} workers", std::get<Count>(value).n);
}

}  // namespace varek_core
