#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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

struct State {
  Filter filter = Filter::single(Level::Off);
  bool color = false;
  std::shared_ptr<spdlog::logger> logger;
};
std::atomic<State*> g_state{nullptr};
// Fast path: the most verbose level any directive enables.
std::atomic<int> g_max_level{0};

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
  s->logger = std::make_shared<spdlog::logger>("varek", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  s->logger->set_pattern("%v");
  s->logger->set_level(spdlog::level::trace);
  State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, s)) {
    delete s;
    return false;
  }
  g_max_level.store(static_cast<int>(s->filter.max_level()), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  State* s = g_state.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  static constexpr std::string_view names[] = {"OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view colors[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int li = static_cast<int>(level);
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
  if (s->color) {
    fmt::format_to(std::back_inserter(line), "{}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", colors[li], names[li], target, message);
  } else {
    fmt::format_to(std::back_inserter(line), "{} {}: {}", names[li], target, message);
  }
  for (const auto& f : fields) {
    if (s->color) {
      fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", f.key, f.value);
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", f.key, f.value);
    }
  }
  s->logger->log(spdlog::level::info, std::string_view(line.data(), line.size()));
}

void flush() {
  if (State* s = g_state.load(std::memory_order_acquire)) s->logger->flush();
  std::fflush(stdout);
}

}  // namespace varek_core::logging
