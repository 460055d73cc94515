/*
 * Builds a tracker's ingestion path from two parts: a shared bounded queue that send fills with
 * decoded batches, and a writer on the tracker runtime that stores them and feeds the summary tap.
 * When the writer returns it fulfils a promise, and wait_stopped waits on its future. drain waits
 * on the queue settling. A tracker calls close, drain and wait_stopped in that order.
 */
#include "python/tracker/ingest_link.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "core/ingest/writer.hpp"
#include "core/taps/summary_tap.hpp"

#include <utility>

namespace vondrik::tracker {

IngestLink::IngestLink(TrackerRuntime& runtime, StorageHandle storage, std::size_t queue_max_bytes,
                       std::size_t summary_budget_bytes, IngestQueue::StallClock stall_clock)
    : queue_(std::make_shared<IngestQueue>(kIngestQueueCapacity, queue_max_bytes)) {
    // An empty clock leaves the queue on the steady clock.
    if (stall_clock) queue_->set_stall_clock(std::move(stall_clock));
    std::promise<void> done;
    writer_done_ = done.get_future();
    // The task holds its own copy of the queue pointer, so the queue lives as long as either side
    // needs it.
    runtime.spawn([queue = queue_, storage = std::move(storage), summary_budget_bytes,
                   done = std::make_shared<std::promise<void>>(std::move(done))]() mutable {
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage, summary_budget_bytes));
        run_ingestion_writer_with_taps(std::move(queue), std::move(storage), std::move(taps));
        // Reached once the writer loop returns; wait_stopped blocks until then.
        done->set_value();
    });
}

TrackerResult<void> IngestLink::send(std::span<const std::uint8_t> bytes, const Storage& storage) const {
    std::size_t memory = 0;
    // memory receives the decoded batch's size, which the queue counts against its byte bound.
    auto batch = decode_envelope_batch(bytes, memory);
    if (!batch) return tracker_failure(TrackerError::value(batch.error().message()));
    if (auto refused = refuse_unstorable_names(storage, *batch)) return tracker_failure(TrackerError::value(refused->display()));
    if (!queue_->send(std::move(*batch), memory)) return tracker_failure(TrackerError::runtime("channel closed"));
    return {};
}

void IngestLink::close() { queue_->close(); }

std::size_t IngestLink::drain(std::chrono::milliseconds stall_limit) {
    // An invalid future means wait_stopped already ran, so there is nothing left to drain.
    if (!writer_done_.valid()) return 0;
    // Settled: the writer finished every batch accepted so far, so none is dropped.
    if (queue_->wait_settled(queue_->accepted(), stall_limit) == IngestQueue::WaitResult::Settled) return 0;
    const std::size_t queued = queue_->close_receiver();
    // And those in the writer's hands: given up with the queue, it stores none of them now.
    return queued + static_cast<std::size_t>(queue_->in_hand_at_close());
}

void IngestLink::wait_stopped() {
    if (!writer_done_.valid()) return;
    writer_done_.wait();
    writer_done_ = {};
}

}  // namespace vondrik::tracker
