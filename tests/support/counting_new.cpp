/*
 * Counts heap allocations by standing in for the C allocation functions and operator new, then
 * forwarding to glibc. The C functions do the counting, and the operators reach them through one
 * helper, so an allocation through new is counted once. Each call raises a program-wide total and
 * a per-thread one; tests compare readings taken before and after the code they measure. A
 * self-check probes the main entry points first, so that a zero difference means something.
 */
#include "support/counting_new.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#error "counting_new.cpp replaces malloc; it cannot be linked into a sanitizer build"
#endif

// glibc's allocator under its internal names: what the replacements forward to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
void __libc_free(void*);
}

namespace {
// Both constant-initialised: malloc may run before any constructor, and on a
// thread before it ran anything else.
std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;

// Runs before the forwarding call, so a failed allocation counts as well. Relaxed order is enough
// for a plain tally; a test that reads another thread's share must first synchronise with that
// thread.
inline void count() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
}

// Does no counting itself, since malloc and aligned_alloc below do it. Zero bytes become one, so
// that success gives a real block. Plain new passes align 0 and takes the malloc branch. For
// larger alignments the size is rounded up to a multiple: n = 100 with align 64 gives 163 / 64 *
// 64 = 128.
void* counted_new(std::size_t n, std::size_t align) {
  n = n ? n : 1;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

// The C allocation functions. A definition in the executable takes precedence
// over libc's for every caller, shared libraries included.
extern "C" {
void* malloc(std::size_t n) noexcept {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  count();
  return __libc_realloc(p, n);
}
void* reallocarray(void* p, std::size_t n, std::size_t size) noexcept {
  std::size_t bytes = 0;
  // A product that overflows is refused before anything is counted, and the old block stays valid.
  // Otherwise realloc counts the call, so there is no count here.
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) noexcept {
  count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  // The alignment must be a power of two and at least pointer size: 64 & 63 is 0 and passes, 24 &
  // 23 is 16 and fails. Errors are returned, and the output pointer is written only on success.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) noexcept {
  count();
  return __libc_valloc(n);
}
void* pvalloc(std::size_t n) noexcept {
  count();
  return __libc_pvalloc(n);
}
}  // extern "C"

namespace varek_test {
uint64_t heap_allocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t thread_heap_allocations() { return t_allocations; }

std::string allocation_counting_gaps() {
  // Called through volatile pointers so the compiler cannot drop the
  // allocation-and-free pairs.
  void* (*volatile c_malloc)(std::size_t) = &std::malloc;
  void* (*volatile c_calloc)(std::size_t, std::size_t) = &std::calloc;
  void* (*volatile c_realloc)(void*, std::size_t) = &std::realloc;
  void* (*volatile c_aligned)(std::size_t, std::size_t) = &std::aligned_alloc;
  void (*volatile c_free)(void*) = &std::free;
  // The pointer type selects the plain one-argument overload of operator new.
  void* (*volatile cxx_new)(std::size_t) = &::operator new;
  void (*volatile cxx_delete)(void*) = &::operator delete;

  struct Probe {
    const char* name;
    std::function<void()> allocate;
  };
  // Wrapping the lambdas in std::function may itself allocate, but that happens before any probe
  // takes its first reading.
  const Probe probes[] = {
      {"operator new", [&] { cxx_delete(cxx_new(24)); }},
      {"malloc", [&] { c_free(c_malloc(24)); }},
      {"calloc", [&] { c_free(c_calloc(3, 8)); }},
      {"realloc", [&] { c_free(c_realloc(nullptr, 24)); }},
      {"aligned_alloc", [&] { c_free(c_aligned(64, 64)); }},
      // The queue allocates its producer and block storage on first use.
      {"moodycamel::ConcurrentQueue", [] {
         // Capacity 0 asks for no blocks up front, so the enqueue has to allocate.
         moodycamel::ConcurrentQueue<int> q(0);
         q.enqueue(1);
       }},
  };
  std::string gaps;
  for (const Probe& p : probes) {
    // Uses the calling thread's counter, because an allocation on another thread would raise the
    // global one and hide a gap. Growing the gaps string may allocate too, but only after the
    // comparison, and the next probe reads afresh.
    const uint64_t before = thread_heap_allocations();
    p.allocate();
    if (thread_heap_allocations() == before) gaps += std::string(gaps.empty() ? "" : ", ") + p.name;
  }
  return gaps.empty() ? gaps : "not counted: " + gaps;
}
}  // namespace varek_test

// The replacements pair malloc with free; g++ cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return counted_new(n, 0); }
void* operator new[](std::size_t n) { return counted_new(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
// Every delete form can ignore size and alignment, because glibc's free takes blocks from both
// malloc and memalign.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
