#include "server/app/heap_settings.hpp"

#include <malloc.h>

#include <cstdio>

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

// The process's resident anonymous memory (its heaps and stacks), from /proc; 0 when unread.
std::size_t resident_anonymous_bytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "RssAnon: %zu kB", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

}  // namespace

void keep_freed_memory_for_reuse() {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_ARENA_MAX, kArenaMax);
}

bool release_freed_memory(std::size_t kept) {
    // Free blocks count whether their pages are still held or were given back already; what the
    // process holds beyond the blocks in use is what a release would give back (the threads'
    // stacks aside).
    const struct mallinfo2 heaps = mallinfo2();
    const std::size_t in_use = heaps.uordblks + heaps.hblkhd;
    const std::size_t held = resident_anonymous_bytes();
    if (held <= in_use || held - in_use <= kept) return false;
    malloc_trim(0);
    return true;
}

}  // namespace vondrik
