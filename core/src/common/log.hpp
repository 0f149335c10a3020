#pragma once
// Structured logging: every event has a level, a target, a message and named
// fields, written as one line to standard output.
//
// Lines are written by one background writer thread, in the order the events
// were emitted (a global ticket). The emitting thread only renders its
// fields and enqueues; a hot thread can use the numeric form, which renders
// nothing and allocates nothing. flush() returns once every event emitted
// before it is on standard output; errors are flushed at once.
//
// Who may call what: every function from any thread at any time; install()
// once, before the first event that should be seen.
//
// Usage (each source file names its target once):
//   static constexpr std::string_view kLogTarget = "varek_core::scheduler";
//   VLOG_INFO("core allocation", kv("workers", n), kv("main_core", core));
//   VDEBUG_PRINT("Stale task dropped: node {} slot {}", node, slot);
// Fields and formatted messages are only built when the level is enabled.

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace varek_core::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Comma-separated directives: "level" or "target=level" (target prefix match,
// the longest matching target wins).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view spec);
  static Filter single(Level level);
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

struct Field {
  std::string_view key;
  std::string value;
};

template <class T>
Field kv(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}
template <class T>
Field kv(std::string_view key, const std::optional<T>& value) {
  return Field{key, value ? fmt::format("Some({})", *value) : std::string("None")};
}

// A numeric field of emit_numbers(): the key must be a string literal.
struct NumField {
  std::string_view key;
  uint64_t value;
};

// Installs the process-wide logger. `color` turns ANSI colour escapes on.
// Returns false when a logger is already installed.
bool install(Filter filter, bool color);
// Drops every event (used before install and in tests that want quiet).
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
// The same with fields chosen at run time.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
// The hot-thread form: `target`, `message` and the keys must be string
// literals (they are read later by the writer thread); at most 10 fields
// (more are left out).
void emit_numbers(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<NumField> fields);
// Writes every event emitted so far and flushes standard output, so output
// written directly afterwards stays in order.
void flush();

}  // namespace varek_core::logging

#define VAREK_LOG_AT(level, msg, ...)                                                         \
  do {                                                                                       \
    if (::varek_core::logging::enabled(level, kLogTarget)) {                                 \
      using ::varek_core::logging::kv;                                                       \
      ::varek_core::logging::emit(level, kLogTarget, msg, {__VA_ARGS__});                    \
    }                                                                                        \
  } while (0)

// Numeric fields only, for hot threads: VLOG_INFO_NUMS("msg", {"slot", s}, {"total", t}).
#define VLOG_INFO_NUMS(msg, ...)                                                                \
  do {                                                                                          \
    if (::varek_core::logging::enabled(::varek_core::logging::Level::Info, kLogTarget))         \
      ::varek_core::logging::emit_numbers(::varek_core::logging::Level::Info, kLogTarget, msg, {__VA_ARGS__}); \
  } while (0)

#define VLOG_ERROR(msg, ...) VAREK_LOG_AT(::varek_core::logging::Level::Error, msg, ##__VA_ARGS__)
#define VLOG_WARN(msg, ...) VAREK_LOG_AT(::varek_core::logging::Level::Warn, msg, ##__VA_ARGS__)
#define VLOG_INFO(msg, ...) VAREK_LOG_AT(::varek_core::logging::Level::Info, msg, ##__VA_ARGS__)
#define VLOG_DEBUG(msg, ...) VAREK_LOG_AT(::varek_core::logging::Level::Debug, msg, ##__VA_ARGS__)

// The engine's diagnostic printer: the text is formatted only when debug
// logging is enabled for target "varek_core::debug".
#define VDEBUG_PRINT(...)                                                                     \
  do {                                                                                       \
    if (::varek_core::logging::enabled(::varek_core::logging::Level::Debug, "varek_core::debug")) \
      ::varek_core::logging::emit(::varek_core::logging::Level::Debug, "varek_core::debug",  \
                                  ::fmt::format(__VA_ARGS__), {});                           \
  } while (0)
