#include "server/app/heap_settings.hpp"

#include <malloc.h>

namespace vondrik {

namespace {

// Above the largest request body (2 MiB), so bodies and decoded batches stay in the heap.
constexpr int kMmapThreshold = 8 << 20;
// Free memory at the top of a heap is given back only beyond this.
constexpr int kTrimThreshold = 64 << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace vondrik
