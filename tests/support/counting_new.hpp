#pragma once
// Heap-allocation counters for tests that prove a path does not allocate.
// Linking counting_new.cpp into a test program replaces the global operator
// new/delete of that program (and only that program).

#include <cstdint>

namespace varek_test {

// operator new calls of every thread since the program started.
uint64_t heap_allocations();
// operator new calls of the calling thread.
uint64_t thread_heap_allocations();

}  // namespace varek_test
