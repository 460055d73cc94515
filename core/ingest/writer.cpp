#include "core/ingest/writer.hpp"

#include "core/log/logger.hpp"

#include <utility>

namespace vondrik {

IngestionWriter::IngestionWriter(StorageHandle storage, TapList taps)
    : storage_(std::move(storage)), taps_(std::move(taps)) {}

void IngestionWriter::process(const EnvelopeBatch& batch) {
    const ConvertedBatch converted(batch);

    const auto& metrics = converted.metrics();
    if (!metrics.empty()) {
        if (auto stored = storage_->insert_metrics(metrics); !stored) {
            const std::string e = stored.error().diagnostic();
            log::error(kIngestLogTarget, "insert_metrics failed", {{"e", log::display(e)}, {"count", metrics.size()}});
        }
        total_ += metrics.size();
    }

    const auto& histograms = converted.histograms();
    if (!histograms.empty()) {
        if (auto stored = storage_->insert_histograms(histograms); !stored) {
            const std::string e = stored.error().diagnostic();
            log::error(kIngestLogTarget, "insert_histograms failed",
                       {{"e", log::display(e)}, {"count", histograms.size()}});
        }
    }

    for (const auto& tap : taps_) {
        if (auto done = tap->on_batch(converted); !done) {
            const std::string e = done.error().diagnostic();
            log::warn(kIngestLogTarget, "tap processing failed", {{"e", log::display(e)}});
        }
    }
}

void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps) {
    std::uint64_t total = 0;
    {
        IngestionWriter writer(std::move(storage), std::move(taps));
        while (auto batch = queue->receive()) writer.process(*batch);
        total = writer.total();
        log::info(kIngestLogTarget, "ingestion writer finished", {{"total", total}});
    }  // taps and storage go here
    queue->close_receiver();
}

}  // namespace vondrik
