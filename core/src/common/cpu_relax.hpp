#pragma once
// Spin-wait hint: lets the sibling hyper-thread run and saves power while a
// thread polls a value another core will change.

namespace varek_core {

inline void cpu_relax() { __builtin_ia32_pause(); }

}  // namespace varek_core
