#pragma once
// Fatal errors: internal inconsistencies and the few configuration errors that
// are found too late to report as error values. Prints the message to standard
// error and ends the process with status 101.

#include <fmt/format.h>

#include <string_view>

namespace varek_core {

[[noreturn]] void fatal(std::string_view message);

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  fatal(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace varek_core
