#include "server/app/heap_settings.hpp"

#include <malloc.h>

namespace vondrik {

namespace {

// Above the largest request body (2 MiB), so bodies and decoded batches stay in the heap.
constexpr int kMmapThreshold = 8 << 20;
// Free memory at the top of a heap is given back only beyond this.
constexpr int kTrimThreshold = 64 << 20;
// Heaps all threads share. Batches are decoded on the blocking pool's threads (small ones on the
// I/O threads) and freed on the writer's: with a heap per thread (the allocator's default, up to
// eight per core) each decoding thread's heap keeps the most it ever held, for that thread alone,
// and the process holds the ingest bound many times over. In a few shared heaps what the writer frees serves the next
// decode. Not one: every allocation of every thread would then wait for one lock, which costs a
// third of the pace of small batches; each heap more keeps more of what was freed.
constexpr int kArenaMax = 4;

}  // namespace

void keep_freed_memory_for_reuse() {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_ARENA_MAX, kArenaMax);
}

}  // namespace vondrik
