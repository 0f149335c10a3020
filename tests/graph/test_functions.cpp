// Test registry module: "echo_args" returns its arguments as a list.
#include "graph/func_reg.hpp"

namespace varek_core {
namespace {

varek_types::CmTypes echo_args(std::span<const varek_types::CmTypes> args) {
  return varek_types::CmTypes::VecCmt({args.begin(), args.end()});
}

constexpr FunctionEntry kEntries[] = {
    {"echo_args", &echo_args},
};

}  // namespace

extern const FunctionModule varek_module_graphtest{"graphtest", kEntries};

}  // namespace varek_core
