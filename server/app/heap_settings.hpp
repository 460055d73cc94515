#pragma once

// Allocator settings for a long-running server process.

#include <cstddef>

namespace vondrik {

// Ingestion allocates and frees about the same memory batch after batch, on different threads.
// By default the allocator hands freed memory back to the system and serves large blocks from
// fresh mappings, so every batch faults its pages in again; this keeps them in the heap, and in
// a heap every thread shares, so that what one thread frees serves the others. Call once at
// start-up, before other threads run.
void keep_freed_memory_for_reuse();

// Free memory the heaps may keep between two releases.
inline constexpr std::size_t kKeptFreeBytes = std::size_t{64} << 20;

// What the heaps keep for reuse stays with the process for good, also what one large read or
// body left in the middle of a heap, where it is never at a heap's top to be trimmed. When more
// than `kept` bytes lie free in the heaps, their pages go back to the system (the heaps keep the
// address ranges, so reuse only faults them in again); answers whether they did. Takes each
// heap's lock in turn while it walks that heap's free blocks: call it now and then, on a thread
// that may wait.
bool release_freed_memory(std::size_t kept = kKeptFreeBytes);

}  // namespace vondrik
