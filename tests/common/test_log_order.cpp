// The logger's guarantees as seen on standard output: every event exactly once,
// in emission order across threads; flush() leaves nothing behind that was
// emitted before it; both emit forms render the same line.
//
// install() works once per process, so every case runs its body in a forked
// child whose descriptor 1 is a pipe read by the test. The child ends with
// _exit(): nothing reaches the pipe through the exit handler's flush, so what
// is read is exactly what flush() (or the writer thread) wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define LOG_TEST_MALLOC_HOOK 1
// One thread can be held in its next allocation. A fresh thread's first event
// allocates its queue producer after taking its ticket, so holding it there
// leaves a ticket taken and not yet queued.
namespace malloc_hold {
thread_local bool t_armed = false;
std::atomic<bool> held{false};
std::atomic<bool> released{false};
}  // namespace malloc_hold

extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) noexcept {
  if (malloc_hold::t_armed) {
    malloc_hold::t_armed = false;
    malloc_hold::held.store(true);
    while (!malloc_hold::released.load()) sched_yield();
  }
  return __libc_malloc(size);
}
#endif

namespace {

namespace logging = varek_core::logging;
using logging::Level;
using logging::NumField;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "test::log";

struct ChildRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
};

// Forks; the child points descriptor 1 at a pipe, installs the logger with
// every level enabled, runs `body` and ends with status 0.
ChildRun run_logged(bool color, const std::function<void()>& body) {
  std::fflush(stdout);  // or the child would write the test's buffered output into the pipe
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::alarm(60);  // a hang ends as SIGALRM
    logging::install(logging::Filter::single(Level::Trace), color);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Bypasses stdio, as output written after flush() may: only what flush()
// pushed all the way to the descriptor comes before it.
void write_direct(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) ::_exit(3);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string_view> split_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(out);  // an unterminated last line shows up as a mismatch
      break;
    }
    lines.push_back(out.substr(0, nl));
    out.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr size_t kStampLen = 28;  // "2024-01-02T03:04:05.123456Z "

bool has_stamp(std::string_view line) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  return line.size() >= kStampLen && std::regex_match(line.begin(), line.begin() + kStampLen, stamp);
}

// Colour off: "<stamp> <LEVEL> test::log: <message and fields>" -> "<message and fields>".
// Lines written directly come back unchanged.
std::string_view body_of(std::string_view line) {
  if (!has_stamp(line)) return line;
  const std::string_view prefix = " test::log: ";
  const size_t at = line.find(prefix, kStampLen);
  return at == std::string_view::npos ? line : line.substr(at + prefix.size());
}

// The value of " key=<n>" in a line, or -1.
int64_t field(std::string_view line, std::string_view key) {
  std::string pat = " ";
  pat.append(key) += '=';
  const size_t at = line.find(pat);
  if (at == std::string_view::npos) return -1;
  int64_t v = -1;
  const char* first = line.data() + at + pat.size();
  std::from_chars(first, line.data() + line.size(), v);
  return v;
}

// Collects mismatches, keeping the report short when many lines are wrong.
struct Problems {
  std::vector<std::string> list;
  size_t more = 0;
  void add(std::string p) {
    if (list.size() < 12) {
      list.push_back(std::move(p));
    } else {
      ++more;
    }
  }
  std::vector<std::string> done() {
    if (more > 0) list.push_back("... and " + std::to_string(more) + " more");
    return list;
  }
};

// Alternates the two forms so that both travel through the same queue.
void emit_ti(uint64_t t, uint64_t i) {
  if (i % 2 == 0) {
    logging::emit_numbers(Level::Info, kTarget, "ev", {{"t", t}, {"i", i}});
  } else {
    logging::emit(Level::Info, kTarget, "ev", {logging::kv("t", t), logging::kv("i", i)});
  }
}

// Several threads emitting at once; halfway through, the main thread flushes
// while they carry on. Every event appears once, each thread's in its own
// order, and the first halves (emitted before the flush) come before the
// line written right after it.
TEST(LogOrder, ConcurrentEmittersEveryEventOnceInThreadOrder) {
  constexpr uint64_t kThreads = 4, kPerThread = 5000, kHalf = kPerThread / 2;
  const ChildRun r = run_logged(false, [] {
    std::array<std::atomic<uint64_t>, kThreads> emitted{};
    std::atomic<uint64_t> ready{0};
    std::atomic<bool> resume{false};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (uint64_t i = 0; i < kPerThread; ++i) {
          emit_ti(t, i);
          if (i + 1 == kHalf) {
            emitted[t].store(kHalf, std::memory_order_release);
            while (!resume.load(std::memory_order_acquire)) std::this_thread::yield();
          }
        }
      });
    }
    for (auto& e : emitted) {
      while (e.load(std::memory_order_acquire) < kHalf) std::this_thread::yield();
    }
    resume.store(true, std::memory_order_release);
    logging::flush();
    write_direct("MARK\n");
    for (auto& th : threads) th.join();
    logging::flush();
    write_direct("END\n");
  });
  ASSERT_EQ(r.status, 0);

  Problems p;
  std::vector<int64_t> last(kThreads, -1);
  std::map<std::pair<int64_t, int64_t>, int> seen;
  bool marked = false, ended = false;
  for (std::string_view line : split_lines(r.out)) {
    if (ended) {
      p.add("after END: " + std::string(line));
    } else if (line == "MARK") {
      marked = true;
    } else if (line == "END") {
      ended = true;
    } else {
      const int64_t t = field(line, "t"), i = field(line, "i");
      if (!has_stamp(line) || body_of(line).substr(0, 3) != "ev " || t < 0 || t >= int64_t{kThreads} || i < 0 ||
          i >= int64_t{kPerThread}) {
        p.add("malformed: " + std::string(line));
        continue;
      }
      if (++seen[{t, i}] > 1) p.add("duplicate: " + std::string(line));
      if (i <= last[t]) p.add("out of order after i=" + std::to_string(last[t]) + ": " + std::string(line));
      last[t] = i;
      if (marked && i < int64_t{kHalf}) p.add("emitted before flush() but written after it: " + std::string(line));
    }
  }
  EXPECT_TRUE(marked);
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen.size(), kThreads * kPerThread) << "events lost";
  EXPECT_THAT(p.done(), IsEmpty());
}

// A token passed around a ring of threads (release/acquire): each hop's event
// happens after the previous hop's, so the hops must be written in order even
// though they come from different producers.
TEST(LogOrder, HandOffChainAcrossThreadsKeepsOrder) {
  constexpr uint64_t kThreads = 4, kHops = 2000;
  const ChildRun r = run_logged(false, [] {
    std::atomic<uint64_t> token{0};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t h = t; h < kHops; h += kThreads) {
          while (token.load(std::memory_order_acquire) != h) std::this_thread::yield();
          emit_ti(t, h);
          token.store(h + 1, std::memory_order_release);
        }
      });
    }
    for (auto& th : threads) th.join();
    logging::flush();
  });
  ASSERT_EQ(r.status, 0);

  Problems p;
  int64_t expect = 0;
  for (std::string_view line : split_lines(r.out)) {
    const int64_t hop = field(line, "i");
    if (hop != expect) p.add("expected hop " + std::to_string(expect) + ", got: " + std::string(line));
    if (field(line, "t") != hop % int64_t{kThreads}) p.add("wrong thread: " + std::string(line));
    expect = hop + 1;
  }
  EXPECT_EQ(expect, int64_t{kHops});
  EXPECT_THAT(p.done(), IsEmpty());
}

// Rounds of events from one thread, each followed by flush() and a direct
// write: the output is exactly each round's events, then its mark. Round
// sizes straddle the writer's batch of 256; a round of 0 flushes nothing.
// An error is written before the call that emits it returns.
TEST(LogOrder, FlushWritesEverythingEmittedBeforeIt) {
  static constexpr uint64_t kRounds[] = {1, 0, 255, 256, 257, 3000, 2};
  const ChildRun r = run_logged(false, [] {
    for (uint64_t round = 0; round < std::size(kRounds); ++round) {
      for (uint64_t i = 0; i < kRounds[round]; ++i) emit_ti(round, i);
      logging::flush();
      write_direct(fmt::format("MARK {}\n", round));
    }
    logging::emit(Level::Info, kTarget, "before error", {});
    logging::emit_numbers(Level::Error, kTarget, "failed", {{"code", 7}});
    write_direct("AFTER ERROR\n");
  });
  ASSERT_EQ(r.status, 0);

  std::vector<std::string> expected;
  for (uint64_t round = 0; round < std::size(kRounds); ++round) {
    for (uint64_t i = 0; i < kRounds[round]; ++i) expected.push_back(fmt::format("ev t={} i={}", round, i));
    expected.push_back(fmt::format("MARK {}", round));
  }
  expected.insert(expected.end(), {"before error", "failed code=7", "AFTER ERROR"});

  std::vector<std::string> got;
  for (std::string_view line : split_lines(r.out)) got.emplace_back(body_of(line));
  ASSERT_EQ(got.size(), expected.size());
  Problems p;
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k] != expected[k]) p.add("line " + std::to_string(k) + ": expected '" + expected[k] + "', got '" + got[k] + "'");
  }
  EXPECT_THAT(p.done(), IsEmpty());
}

// A thread that has taken its ticket but not yet queued its event holds back
// every later ticket. An event emitted before flush() may sit behind it, and
// flush() must wait for the straggler rather than return without the event.
TEST(LogOrder, FlushWaitsForTicketTakenButNotYetQueued) {
#ifndef LOG_TEST_MALLOC_HOOK
  GTEST_SKIP() << "needs the allocation hook, which the sanitizers replace";
#else
  const ChildRun r = run_logged(false, [] {
    std::thread straggler([] {
      malloc_hold::t_armed = true;
      logging::emit_numbers(Level::Info, kTarget, "straggler", {});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!malloc_hold::held.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (!malloc_hold::held.load()) write_direct("NOT HELD\n");
    logging::emit_numbers(Level::Info, kTarget, "behind it", {});
    // The straggler is let go once MARK is out, so a flush() that returned
    // without waiting for it is always seen (MARK comes first), however the
    // threads are scheduled; a flush() that waits is let go after a while.
    static std::atomic<bool> marked{false};
    std::thread releaser([] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!marked.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      malloc_hold::released.store(true);
    });
    logging::flush();
    write_direct("MARK\n");
    marked.store(true);
    releaser.join();
    straggler.join();
  });
  ASSERT_EQ(r.status, 0);
  if (r.out.find("NOT HELD") != std::string::npos) {
    GTEST_SKIP() << "the first event of a thread did not allocate after its ticket";
  }
  std::vector<std::string> got;
  for (std::string_view line : split_lines(r.out)) got.emplace_back(body_of(line));
  EXPECT_THAT(got, ::testing::ElementsAre("straggler", "behind it", "MARK"));
#endif
}

// Emits the same event through both forms: numbers, then rendered kv fields.
template <class... F>
void emit_both(Level level, std::string_view message, F... nums) {
  logging::emit_numbers(level, kTarget, message, {NumField(nums)...});
  logging::emit(level, kTarget, message, {logging::kv(NumField(nums).key, NumField(nums).value)...});
}

class LogLineFormat : public ::testing::TestWithParam<bool> {};

// Everything after the timestamp is the same for both forms, at every level,
// with no fields up to the most emit_numbers takes.
TEST_P(LogLineFormat, NumericFormRendersLikeFieldForm) {
  const bool color = GetParam();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const ChildRun r = run_logged(color, [] {
    emit_both(Level::Info, "frame done", NumField{"slot", 3}, NumField{"frame", kMax}, NumField{"tasks", 0},
              NumField{"latency_us", 1250}, NumField{"workers", 2});
    emit_both(Level::Error, "no fields");
    emit_both(Level::Warn, "one", NumField{"a", 1});
    emit_both(Level::Debug, "eight", NumField{"a", 1}, NumField{"b", 22}, NumField{"c", 333}, NumField{"d", 4444},
              NumField{"e", 5}, NumField{"f", 6}, NumField{"g", 7}, NumField{"h", 8});
    emit_both(Level::Trace, "trace", NumField{"x", 10});
    logging::flush();
  });
  ASSERT_EQ(r.status, 0);

  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  for (size_t k = 0; k < lines.size(); k += 2) {
    SCOPED_TRACE(std::string(lines[k]));
    ASSERT_TRUE(has_stamp(lines[k]));
    ASSERT_TRUE(has_stamp(lines[k + 1]));
    EXPECT_EQ(lines[k].substr(kStampLen), lines[k + 1].substr(kStampLen));
    EXPECT_EQ(lines[k].find('\x1b') != std::string_view::npos, color);
  }
  if (!color) {
    EXPECT_EQ(lines[0].substr(kStampLen),
              " INFO test::log: frame done slot=3 frame=18446744073709551615 tasks=0 latency_us=1250 workers=2");
  }
}

INSTANTIATE_TEST_SUITE_P(Colour, LogLineFormat, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

int64_t system_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stamp of a line in microseconds since the epoch (UTC).
int64_t stamp_us(std::string_view line) {
  std::tm tm{};
  int year = 0, mon = 0, us = 0;
  const std::string head(line.substr(0, kStampLen));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &year, &mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &us) != 7)
    return -1;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000000 + us;
}

// Each line carries the time it was emitted, also when the second changes
// between two lines (the writer formats the date once per second).
TEST(LogLineFormat, StampIsTheEmissionTimeAcrossASecondBoundary) {
  const ChildRun r = run_logged(false, [] {
    int64_t t[4];
    t[0] = system_us();
    logging::emit_numbers(Level::Info, kTarget, "first", {});
    t[1] = system_us();
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 - t[1] % 1000000 + 2000));
    t[2] = system_us();
    logging::emit_numbers(Level::Info, kTarget, "second", {});
    t[3] = system_us();
    logging::flush();
    write_direct(fmt::format("{} {} {} {}\n", t[0], t[1], t[2], t[3]));
  });
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  int64_t t[4] = {};
  ASSERT_EQ(std::sscanf(std::string(lines[2]).c_str(), "%ld %ld %ld %ld", &t[0], &t[1], &t[2], &t[3]), 4);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(std::string(lines[k]));
    const int64_t at = stamp_us(lines[k]);
    EXPECT_GE(at, t[2 * k]);
    EXPECT_LE(at, t[2 * k + 1]);
  }
}

}  // namespace
