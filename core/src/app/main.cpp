// Entry point of varek-core.
#include <variant>

#include "app/args.hpp"
#include "app/driver.hpp"

int main(int argc, char** argv) {
  auto parsed = varek_core::app::parse_args(argc, argv);
  // An int in the result is already the exit status, so the run sequence never starts.
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  return varek_core::app::run(std::get<varek_core::app::Args>(parsed));
}
