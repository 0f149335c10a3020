#pragma once
// Node-function registry, fixed when the program is linked.
//
// Modules are arrays of (name, function) entries compiled into a program with
// the CMake function varek_link_function_modules(); a lookup compares the
// name against every linked entry. There is no registration at run time.

#include <optional>
#include <span>
#include <string_view>

#include "varek_types/cm_types.hpp"

namespace varek_core {

using varek_types::NodeFn;

struct FunctionEntry {
  std::string_view name;
  NodeFn fn;
};

struct FunctionModule {
  std::string_view name;
  std::span<const FunctionEntry> entries;
};

namespace func_reg {

// The function registered under exactly `name` (case-sensitive), if any.
std::optional<NodeFn> lookup(std::string_view name);

namespace detail {
// Defined by the source that varek_link_function_modules() generates.
std::span<const FunctionModule* const> linked_modules();
}  // namespace detail

}  // namespace func_reg
}  // namespace varek_core
