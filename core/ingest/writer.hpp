#pragma once

// The ingestion writer: the single consumer of the ingest queue. It stores each batch's metric
// and histogram rows (one storage call per kind) and then lets every tap see the batch. Failures
// are logged and never retried; producers have answered their callers long before.
//
// The writer is synchronous and blocks on the queue. Run it on a thread of its own:
//
//   std::thread([queue, storage, taps = std::move(taps)]() mutable {
//       run_ingestion_writer_with_taps(queue, storage, std::move(taps));
//   }).detach();

#include "core/ingest/envelope.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "core/taps/batch_tap.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vondrik {

inline constexpr std::string_view kIngestLogTarget = "vondrik_core::ingest";

using TapList = std::vector<std::unique_ptr<BatchTap>>;

// The writer's per-batch work, without the queue.
class IngestionWriter {
public:
    IngestionWriter(StorageHandle storage, TapList taps);

    // Stores the batch's rows (metrics first, then histograms, each only when there are any),
    // then runs every tap in order. Never fails: each failure is logged and the rest goes on.
    void process(const EnvelopeBatch& batch);

    // Metric rows handed to insert_metrics so far, stored or not.
    std::uint64_t total() const { return total_; }

private:
    StorageHandle storage_;
    TapList taps_;
    std::uint64_t total_ = 0;
};

// Takes batches until the queue is closed and drained (or its receiver is closed), processes
// each, logs "ingestion writer finished" with the total and releases taps, storage and queue.
void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps);

}  // namespace vondrik
