#pragma once

// The interface of ingestion taps: observers that see every batch after the ingestion writer
// has offered its rows to storage.

#include "core/domain/records.hpp"
#include "core/ingest/envelope.hpp"
#include "core/storage/run_checks.hpp"
#include "core/storage/storage_error.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vondrik {

// A batch together with its rows, converted once by the writer and shared with every tap.
// Metric rows keep envelope order, so the rows of envelope i are one contiguous range.
class ConvertedBatch {
public:
    // Keeps a reference to `envelopes`, which must outlive this object (or the next assign).
    explicit ConvertedBatch(const EnvelopeBatch& envelopes);
    ConvertedBatch() = default;
    // Converts another batch into the same object, reusing the memory of the rows before.
    void assign(const EnvelopeBatch& envelopes);

    ConvertedBatch(const ConvertedBatch&) = delete;
    ConvertedBatch& operator=(const ConvertedBatch&) = delete;

    const EnvelopeBatch& envelopes() const { return *envelopes_; }
    const std::vector<MetricRow>& metrics() const { return metrics_; }
    const std::vector<HistogramRow>& histograms() const { return histograms_; }
    // The metric rows made from envelopes()[index].
    std::span<const MetricRow> metrics_of(std::size_t index) const;

    // What the batch was checked against: its envelopes' run stamps, or who checked an id that
    // named no run, for its storage calls.
    RunChecks run_checks() const;
    // Leaves out the rows of these runs (storage dropped them: the runs were deleted since the
    // check), so that no tap sees them; their envelopes stay, without rows.
    void drop_runs(const std::set<std::string, std::less<>>& run_ids);
    // Leaves out the metric rows at these positions of metrics(), ascending (storage refused
    // them).
    void drop_metrics(std::span<const std::size_t> positions);

private:
    static const EnvelopeBatch kNoEnvelopes;
    const EnvelopeBatch* envelopes_ = &kNoEnvelopes;
    std::vector<MetricRow> metrics_;
    std::vector<std::size_t> metric_ends_;  // one past the last row of each envelope
    std::vector<HistogramRow> histograms_;
};

class BatchTap {
public:
    virtual ~BatchTap() = default;

    // Called once per batch, in queue order, whether or not the writer's storage calls
    // succeeded. A failure is logged by the writer and does not stop the other taps. The batch
    // is only borrowed for the call.
    virtual StorageResult<void> on_batch(const ConvertedBatch& batch) = 0;

    // For a tap that writes to storage. When storage could not take what its calls since the
    // last settle() wrote (a full disk refused the write, or the group holding it), the writer
    // has that written again, as it does the rows, until storage takes it: the same storage
    // calls once more, in order. The default writes nothing.
    virtual StorageResult<void> write_again() { return {}; }
    // What the calls so far wrote is stored (`stored`), or given up: none of it is written again.
    virtual void settle(bool stored = true) { (void)stored; }
};

// Hands every batch to a tap that others hold too (the server tells its summary tap of deleted
// runs), so that the writer can own it like any other.
class SharedTap final : public BatchTap {
public:
    explicit SharedTap(std::shared_ptr<BatchTap> tap) : tap_(std::move(tap)) {}
    StorageResult<void> on_batch(const ConvertedBatch& batch) override { return tap_->on_batch(batch); }
    StorageResult<void> write_again() override { return tap_->write_again(); }
    void settle(bool stored = true) override { tap_->settle(stored); }

private:
    std::shared_ptr<BatchTap> tap_;
};

}  // namespace vondrik
