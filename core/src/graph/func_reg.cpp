/*
 * Linear search through the linked modules; if a name occurs twice, the first entry found wins.
 */
#include "graph/func_reg.hpp"

namespace varek_core::func_reg {

std::optional<NodeFn> lookup(std::string_view name) {
  for (const FunctionModule* m : detail::linked_modules()) {
    for (const FunctionEntry& e : m->entries) {
      if (e.name == name) return e.fn;
    }
  }
  return std::nullopt;
}

}  // namespace varek_core::func_reg
