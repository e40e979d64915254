// Kept in its own file so the replaced operators are never inlined into their callers.
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace bench {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};
thread_local uint64_t t_allocs = 0;
}  // namespace bench

void* operator new(std::size_t size) {
  if (bench::g_counting.load(std::memory_order_relaxed)) {
    bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
    ++bench::t_allocs;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
