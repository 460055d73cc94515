#pragma once

// The tracker's end of ingestion: its bounded queue of decoded batches and the writer (with the
// summary tap) that drains it on the tracker's runtime. The only place that knows the ingestion
// API.

#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "python/tracker/tracker_error.hpp"
#include "python/tracker/tracker_runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>

namespace vondrik::tracker {

// Decoded data a tracker's queue holds at most on the file store. Its writer syncs every file it
// writes and stores far slower than a script logs, so a deeper queue would only fill the
// script's memory before it waits all the same. On SQLite the queue keeps the server's bound.
inline constexpr std::size_t kFileStoreQueueMaxBytes = std::size_t{64} << 20;

class IngestLink {
public:
    // Creates the queue and spawns the writer, whose summary tap holds at most
    // `summary_budget_bytes`, on `runtime`. drain() measures its limit on `stall_clock`, the
    // steady clock when empty.
    IngestLink(TrackerRuntime& runtime, StorageHandle storage, std::size_t queue_max_bytes,
               std::size_t summary_budget_bytes, IngestQueue::StallClock stall_clock = {});

    // Decodes the batch on the calling thread, then queues it whole, waiting while the queue is
    // full. Value error: the bytes are not a batch, or `storage` cannot keep one of its names;
    // Runtime error: the writer is gone.
    TrackerResult<void> send(std::span<const std::uint8_t> bytes, const Storage& storage) const;

    // No more batches will come; the writer stores what is queued and ends.
    void close();
    // Waits while the writer stores what is queued, giving up only once `stall_limit` passed
    // without a batch being finished; then drops whatever it has not taken and gives up the
    // batches in its hands. Returns the number of batches not stored, queued and in hand. The
    // writer may still be inside a storage call, which it ends without trying again.
    std::size_t drain(std::chrono::milliseconds stall_limit);
    // Waits until the writer has ended; afterwards nothing of it runs any more.
    void wait_stopped();

private:
    std::shared_ptr<IngestQueue> queue_;
    std::future<void> writer_done_;
};

}  // namespace vondrik::tracker
