#pragma once
// Rate limit for one repeated warning from one source (one kind of bad
// datagram on one socket). Hostile or broken traffic can make the same
// warning fire for every datagram; writing them all would fill the disk and
// slow the thread that logs them until good datagrams are lost.
//
// The first `burst` events are logged one by one. The next one starts an
// interval; from then on at most one line per `interval`: the first event that
// finds the interval elapsed is logged and carries the number of events not
// logged since the previous line. Every event
// is counted exactly: total() is the number of calls, and the logged lines plus
// their `suppressed` counts add up to it (events after the last line are
// unreported(), e.g. for a summary at shutdown).
//
// Thread safety: note() may be called by any number of threads at once (the
// receiver thread of a socket and every resolution thread that admits its
// datagrams). It takes no lock and does not allocate: one atomic increment per
// event, and for events past the burst one clock read and, once per interval,
// one compare-exchange that picks the single thread that writes the line.
// The clock is a callable returning nanoseconds, so tests can drive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/log.hpp"

namespace varek_core {

class LogLimiter {
 public:
  static constexpr uint64_t kDefaultBurst = 5;
  static constexpr int64_t kDefaultIntervalNs = 1'000'000'000;

  explicit LogLimiter(uint64_t burst = kDefaultBurst, int64_t interval_ns = kDefaultIntervalNs)
      : burst_(burst), interval_ns_(interval_ns), covered_(burst) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Counts one event. Nothing: do not log it. A value: log it, with that many
  // events suppressed since the previous line (0 during the burst).
  template <class NowNs>
  std::optional<uint64_t> note(NowNs&& now_ns) {
    const uint64_t n = events_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= burst_) return uint64_t{0};
    const int64_t now = now_ns();
    int64_t due = next_line_ns_.load(std::memory_order_relaxed);
    if (due == kUnset) {
      // The first event past the burst starts the first interval.
      next_line_ns_.compare_exchange_strong(due, now + interval_ns_, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (now < due) return std::nullopt;
    if (!next_line_ns_.compare_exchange_strong(due, now + interval_ns_, std::memory_order_relaxed)) return std::nullopt;
    // This line covers every event up to our own; a thread that stalled past
    // a whole interval may find its event already counted in a later line.
    uint64_t prev = covered_.load(std::memory_order_relaxed);
    do {
      if (n <= prev) return std::nullopt;
    } while (!covered_.compare_exchange_weak(prev, n, std::memory_order_relaxed));
    return n - prev - 1;
  }

  // With the steady clock.
  std::optional<uint64_t> note() { return note(steady_now_ns); }

  uint64_t total() const { return events_.load(std::memory_order_relaxed); }
  // Events neither logged nor counted in a line's `suppressed` field yet.
  uint64_t unreported() const {
    const uint64_t n = total();
    const uint64_t c = covered_.load(std::memory_order_relaxed);
    return n > c ? n - c : 0;
  }

  static int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  const uint64_t burst_;
  const int64_t interval_ns_;
  std::atomic<uint64_t> events_{0};
  // Events accounted for by lines so far (the burst counts as accounted).
  std::atomic<uint64_t> covered_;
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> next_line_ns_{kUnset};  // earliest time of the next line
};

}  // namespace varek_core

// A WARN line through `limiter` (a LogLimiter): the fields are only built for
// lines that are written, and a line after suppressed events gets the field
// `suppressed` with their number. Needs kLogTarget like the other macros.
#define VLOG_WARN_LIMITED(limiter, msg, ...)                                          \
  do {                                                                                \
    if (auto varek_suppressed_ = (limiter).note()) {                                  \
      if (*varek_suppressed_ == 0) {                                                  \
        VLOG_WARN(msg, __VA_ARGS__);                                                  \
      } else {                                                                        \
        VLOG_WARN(msg, __VA_ARGS__, kv("suppressed", *varek_suppressed_));            \
      }                                                                               \
    }                                                                                 \
  } while (0)
