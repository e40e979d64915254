// Counting replacement of the global operator new, for allocations per log line.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {
// Counting happens only while g_counting is set (one untimed run per case).
extern std::atomic<bool> g_counting;
extern std::atomic<uint64_t> g_allocs;
extern thread_local uint64_t t_allocs;
}  // namespace bench
