// The shipped registry module: "noop".
#include "graph/func_reg.hpp"

namespace varek_core {
namespace {

varek_types::CmTypes noop(std::span<const varek_types::CmTypes>) { return varek_types::CmTypes::None(); }

constexpr FunctionEntry kEntries[] = {
    {"noop", &noop},
};

}  // namespace

extern const FunctionModule varek_module_builtin{"builtin", kEntries};

}  // namespace varek_core
