#pragma once
// Heap-allocation counters for tests that prove a path does not allocate.
// Linking counting_new.cpp into a test program replaces, in that program only,
// the global operator new/delete and the C allocation functions (malloc,
// calloc, realloc, aligned_alloc, posix_memalign, memalign, valloc, ...),
// which then count and forward to glibc's allocator. Counting the C functions
// matters: moodycamel::ConcurrentQueue (the job, completion and packet queues)
// takes its blocks through its traits' malloc, never through operator new.
//
// Not for sanitizer builds: the sanitizers bring their own allocator.

#include <cstdint>
#include <string>

namespace varek_test {

// Allocation calls of every thread since the program started.
uint64_t heap_allocations();
// Allocation calls of the calling thread.
uint64_t thread_heap_allocations();

// Makes one deliberate allocation through each entry point a test relies on
// (operator new, malloc, calloc, realloc, aligned_alloc, and a growing
// moodycamel::ConcurrentQueue) and checks each was counted. Returns the ones
// that escaped the counter, or "" when every one was seen. A test asserting
// "no allocations" calls it first, so a broken replacement fails instead of
// passing with a counter that never moves.
std::string allocation_counting_gaps();

}  // namespace varek_test
