#pragma once

// Allocator settings for a long-running server process.

namespace vondrik {

// Ingestion allocates and frees about the same memory batch after batch, on different threads.
// By default the allocator hands freed memory back to the system and serves large blocks from
// fresh mappings, so every batch faults its pages in again; this keeps them in the heap, and in
// a heap every thread shares, so that what one thread frees serves the others. Call once at
// start-up, before other threads run.
void keep_freed_memory_for_reuse();

}  // namespace vondrik
