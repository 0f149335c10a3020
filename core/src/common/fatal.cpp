#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace varek_core {

void fatal(std::string_view message) {
  logging::flush();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);  // abnormal termination without a core dump
}

}  // namespace varek_core
