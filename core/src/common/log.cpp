#include "common/log.hpp"

#include <cerrno>
#include <cstdio>

#include "common/stdout_status.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <queue>
#include <thread>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>

namespace varek_core::logging {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Fields of emit_numbers at most (the per-frame lines have five, the run
// summary of a network run nine).
constexpr size_t kMaxNumFields = 10;

// One log event on its way to the writer thread. Kept small: the emitting
// thread writes it into the queue's memory, which the writer thread read
// last, so each of its cache lines costs a transfer from the writer's core
// (a numeric event spans about four lines; with string_view keys it was six).
struct Event {
  uint64_t ticket = 0;
  int64_t us = 0;  // system clock, microseconds since the epoch
  std::string_view target;
  std::string_view message;  // emit_numbers: a literal
  std::string text;          // emit: message and fields
  Level level = Level::Info;
  bool numeric = false;  // emit_numbers: `message` and the fields; emit: `text`
  uint8_t num_count = 0;
  std::array<uint8_t, kMaxNumFields> key_sizes{};
  std::array<const char*, kMaxNumFields> keys{};  // literals
  std::array<uint64_t, kMaxNumFields> values{};
};

struct LaterTicket {
  bool operator()(const Event& a, const Event& b) const { return a.ticket > b.ticket; }
};

// Why not spdlog's async logger: it takes a mutex and signals a condition
// variable per event, which is a futex wake-up on the emitting thread
// whenever its writer is idle (every frame at low frame rates). Here the
// emitting thread pays one fetch_add and a lock-free enqueue; the writer
// restores the global order from the tickets and writes whole batches.
// bench/common/log_bench.cpp measures the emitting thread: emit_numbers costs
// about a third of spdlog's async call when events come back to back and a
// few percent of it when they come one at a time (spdlog then pays ~10 us for
// the wake-up); emit with text fields renders them on the caller and costs
// about twice spdlog's async call back to back, far less one at a time.
struct State {
  Filter filter = Filter::single(Level::Off);
  bool color = false;

  std::atomic<uint64_t> next_ticket{0};
  // Tickets below this are written (the drainer publishes it after each
  // pass): the emitting thread's measure of the backlog, one read of a line
  // that changes once per pass, where the queue's own size walks every
  // producer's indexes.
  std::atomic<uint64_t> written_below{0};
  moodycamel::ConcurrentQueue<Event> queue{1024};

  // Writer side: one drainer at a time (the writer thread or a flush()).
  std::mutex drain_lock;
  uint64_t next_to_write = 0;
  std::priority_queue<Event, std::vector<Event>, LaterTicket> early;  // arrived ahead of a missing ticket
  std::vector<Event> batch;
  fmt::memory_buffer out;
  // The rendered "YYYY-MM-DDTHH:MM:SS." of the second stamp_secs.
  int64_t stamp_secs = -1;
  std::array<char, 32> stamp_prefix{};
  size_t stamp_len = 0;
  std::thread writer;
};
std::atomic<State*> g_state{nullptr};
// Fast path: the most verbose level any directive enables.
std::atomic<int> g_max_level{0};

constexpr std::string_view kNames[] = {"OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kColors[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The writer renders every line on one thread, which at a frame rate of
// several hundred thousand per second is what bounds the program: fmt's
// format-string parsing and a gmtime_r per line cost several times the
// rest. The date and time up to the second are formatted once per second,
// the microseconds and the numbers by hand.
void append_stamp(State& s, int64_t us, fmt::memory_buffer& line) {
  const int64_t secs = us / 1000000;
  if (secs != s.stamp_secs) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const auto r = fmt::format_to_n(s.stamp_prefix.data(), s.stamp_prefix.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    s.stamp_len = std::min(r.size, s.stamp_prefix.size());
    s.stamp_secs = secs;
  }
  line.append(s.stamp_prefix.data(), s.stamp_prefix.data() + s.stamp_len);
  char tail[8];
  auto v = static_cast<uint32_t>(us % 1000000);
  for (int k = 5; k >= 0; --k) {
    tail[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  tail[6] = 'Z';
  tail[7] = ' ';
  line.append(tail, tail + sizeof tail);
}

void append_text(fmt::memory_buffer& line, std::string_view v) { line.append(v.data(), v.data() + v.size()); }

template <class V>
void append_field(fmt::memory_buffer& line, bool color, std::string_view key, const V& value) {
  if (color) {
    fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", key, value);
  } else {
    fmt::format_to(std::back_inserter(line), " {}={}", key, value);
  }
}

void append_number_field(fmt::memory_buffer& line, bool color, std::string_view key, uint64_t value) {
  if (color) {
    fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", key, value);
    return;
  }
  line.push_back(' ');
  append_text(line, key);
  line.push_back('=');
  const fmt::format_int digits(value);
  line.append(digits.data(), digits.data() + digits.size());
}

void render(State& s, const Event& e, fmt::memory_buffer& line) {
  append_stamp(s, e.us, line);
  const int li = static_cast<int>(e.level);
  if (s.color) {
    fmt::format_to(std::back_inserter(line), "{}{}\x1b[0m \x1b[2m{}:\x1b[0m ", kColors[li], kNames[li], e.target);
  } else {
    append_text(line, kNames[li]);
    line.push_back(' ');
    append_text(line, e.target);
    append_text(line, ": ");
  }
  if (!e.numeric) {
    append_text(line, e.text);
  } else {
    append_text(line, e.message);
    for (uint8_t k = 0; k < e.num_count; ++k)
      append_number_field(line, s.color, std::string_view(e.keys[k], e.key_sizes[k]), e.values[k]);
  }
  line.push_back('\n');
}

// Writes what has arrived, in ticket order; with `until`, keeps going until
// every ticket below it is written. Returns the number of lines written.
size_t drain(State& s, std::optional<uint64_t> until) {
  std::lock_guard lock(s.drain_lock);
  size_t written = 0;
  for (uint32_t idle = 0;;) {
    s.batch.resize(256);
    const size_t n = s.queue.try_dequeue_bulk(s.batch.begin(), s.batch.size());
    for (size_t k = 0; k < n; ++k) {
      // In order (one emitting thread, the usual case): no trip through the heap.
      if (s.early.empty() && s.batch[k].ticket == s.next_to_write) {
        render(s, s.batch[k], s.out);
        ++s.next_to_write;
        ++written;
        continue;
      }
      s.early.push(std::move(s.batch[k]));
    }
    s.batch.clear();
    while (!s.early.empty() && s.early.top().ticket == s.next_to_write) {
      render(s, s.early.top(), s.out);
      s.early.pop();
      ++s.next_to_write;
      ++written;
    }
    if (s.out.size() > 0) {
      if (std::fwrite(s.out.data(), 1, s.out.size(), stdout) != s.out.size()) note_stdout_failure(errno);
      s.out.clear();
      s.written_below.store(s.next_to_write, std::memory_order_relaxed);
    }
    const bool done = !until || s.next_to_write >= *until;
    if (n == 0 && done) break;
    // A ticket is taken just before its enqueue: wait for the stragglers.
    if (n == 0 && ++idle > 64) std::this_thread::yield();
  }
  if (written > 0 && std::fflush(stdout) != 0) note_stdout_failure(errno);
  return written;
}

// Polls: a wake-up per event is what the emitting threads must not pay.
// While lines keep coming it looks every millisecond; idle, it backs off to
// 16 ms (flush() does not wait for it).
void writer_loop(State* s) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (drain(*s, std::nullopt) > 0) {
      pause = std::chrono::milliseconds(1);
    } else if (pause < std::chrono::milliseconds(16)) {
      pause *= 2;
    }
    std::this_thread::sleep_for(pause);
  }
}

// Events queued beyond this make the emitting thread write them itself: the
// queue stays bounded when output is slower than the events (a pipe read
// slowly, a full disk), and the emitter is held back as a plain write would.
constexpr size_t kMaxQueued = 16384;

void enqueue(State& s, Event&& e) {
  const bool error = e.level == Level::Error;
  const uint64_t ticket = s.next_ticket.fetch_add(1, std::memory_order_relaxed);
  e.ticket = ticket;
  s.queue.enqueue(std::move(e));
  // Errors come before the process may end: write them now.
  if (error) {
    flush();
  } else if (ticket - std::min(ticket, s.written_below.load(std::memory_order_relaxed)) > kMaxQueued) {
    drain(s, std::nullopt);
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view d = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        f.directives_.push_back({"", *l});
      } else {
        // A bare word that is not a level names a target at full verbosity.
        bool ident = std::all_of(d.begin(), d.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
        });
        if (!ident) return std::nullopt;
        f.directives_.push_back({std::string(d), Level::Trace});
      }
    } else {
      std::string_view target = trim(d.substr(0, eq));
      auto l = parse_level(trim(d.substr(eq + 1)));
      if (!l || target.empty()) return std::nullopt;
      f.directives_.push_back({std::string(target), *l});
    }
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::single(Level level) {
  Filter f;
  f.directives_.push_back({"", level});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool match = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Without a matching directive nothing is logged (as with an explicit filter
  // that names other targets only).
  return best && static_cast<int>(level) <= static_cast<int>(best->level) && level != Level::Off;
}

Level Filter::max_level() const {
  int m = 0;
  for (const auto& d : directives_) m = std::max(m, static_cast<int>(d.level));
  return static_cast<Level>(m);
}

bool install(Filter filter, bool color) {
  auto* s = new State;
  s->filter = std::move(filter);
  s->color = color;
  State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, s)) {
    delete s;
    return false;
  }
  // The state lives for the whole process; the writer never stops, and
  // whatever is queued at exit is written by the exit handler.
  s->writer = std::thread(writer_loop, s);
  s->writer.detach();
  std::atexit(flush);
  g_max_level.store(static_cast<int>(s->filter.max_level()), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  State* s = g_state.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  fmt::memory_buffer line;
  line.append(message);
  for (const auto& f : fields) append_field(line, s->color, f.key, f.value);
  Event e;
  e.us = now_us();
  e.level = level;
  e.target = target;
  e.text.assign(line.data(), line.size());
  enqueue(*s, std::move(e));
}

void emit_numbers(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<NumField> fields) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  Event e;
  e.us = now_us();
  e.level = level;
  e.target = target;
  e.numeric = true;
  e.message = message;
  for (const NumField& f : fields) {
    if (e.num_count == kMaxNumFields) break;
    e.keys[e.num_count] = f.key.data();
    e.key_sizes[e.num_count] = static_cast<uint8_t>(std::min<size_t>(f.key.size(), 255));
    e.values[e.num_count] = f.value;
    ++e.num_count;
  }
  enqueue(*s, std::move(e));
}

void flush() {
  if (State* s = g_state.load(std::memory_order_acquire)) {
    drain(*s, s->next_ticket.load(std::memory_order_acquire));
  }
  if (std::fflush(stdout) != 0) note_stdout_failure(errno);
}

}  // namespace varek_core::logging
