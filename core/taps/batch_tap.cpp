/*
 * Converts a batch of envelopes into metric and histogram rows and lets callers drop rows before
 * writing. All metric rows sit in one flat vector, and metric_ends_ holds each envelope's running
 * end offset, so metrics_of(i) slices out envelope i's rows. drop_metrics and drop_runs compact
 * that vector in place and rewrite the offsets so the slices stay aligned. Histogram rows are kept
 * flat, with no per-envelope index. Only the batch's address is stored, so run_checks() needs that
 * batch still alive.
 */
#include "core/taps/batch_tap.hpp"

#include "core/ingest/convert.hpp"

#include <iterator>
#include <utility>

namespace vondrik {

const EnvelopeBatch ConvertedBatch::kNoEnvelopes;

ConvertedBatch::ConvertedBatch(const EnvelopeBatch& envelopes) { assign(envelopes); }

// Clearing first lets one object be reused for another batch without leftover rows.
void ConvertedBatch::assign(const EnvelopeBatch& envelopes) {
    envelopes_ = &envelopes;
    metrics_.clear();
    metric_ends_.clear();
    histograms_.clear();
    metric_ends_.reserve(envelopes.size());
    // At most one row per payload entry; growing step by step costs more than the slack.
    std::size_t entries = 0;
    // Only "metric" envelopes are counted toward the reserve.
    for (const Envelope& envelope : envelopes)
        if (envelope.kind == "metric") entries += envelope.payload.size();
    metrics_.reserve(entries);
    for (const Envelope& envelope : envelopes) {
        append_envelope_metrics(envelope, metrics_);
        // Offsets are cumulative: envelopes giving 2, 0 and 3 rows store 2, 2, 5.
        metric_ends_.push_back(metrics_.size());
        auto histograms = envelope_to_histograms(envelope);
        histograms_.insert(histograms_.end(), std::make_move_iterator(histograms.begin()),
                           std::make_move_iterator(histograms.end()));
    }
}

std::span<const MetricRow> ConvertedBatch::metrics_of(std::size_t index) const {
    // With ends 2, 2, 5, index 1 gives an empty slice at 2, and index 2 gives rows 2 to 4; index
    // must be below the envelope count.
    const std::size_t begin = index == 0 ? 0 : metric_ends_[index - 1];
    return std::span<const MetricRow>(metrics_).subspan(begin, metric_ends_[index] - begin);
}

RunChecks ConvertedBatch::run_checks() const {
    RunChecks checks;
    for (const Envelope& envelope : *envelopes_) {
        // try_emplace keeps the first envelope's entry for each run id, and later envelopes with
        // the same id are ignored.
        if (envelope.run_stamp) {
            checks.expected.try_emplace(envelope.run_id, RunChecks::Expected{envelope.run_stamp, {}});
        } else if (envelope.checked_without_run) {
            checks.expected.try_emplace(envelope.run_id, RunChecks::Expected{std::nullopt, *envelope.checked_without_run});
        }
    }
    return checks;
}

// positions index the rows as they stand before this call and must be in ascending order, since
// they are matched in a single forward pass.
void ConvertedBatch::drop_metrics(std::span<const std::size_t> positions) {
    if (positions.empty()) return;
    std::size_t kept = 0;
    std::size_t begin = 0;
    auto refused = positions.begin();
    for (std::size_t& end : metric_ends_) {
        for (std::size_t i = begin; i < end; ++i) {
            if (refused != positions.end() && *refused == i) {
                ++refused;
                continue;
            }
            if (kept != i) metrics_[kept] = std::move(metrics_[i]);
            ++kept;
        }
        // The old end becomes the next begin while the stored end takes the compacted count: ends
        // 2, 2, 5 with position 1 dropped become 1, 1, 4.
        begin = std::exchange(end, kept);
    }
    metrics_.resize(kept);
}

void ConvertedBatch::drop_runs(const std::set<std::string, std::less<>>& run_ids) {
    if (run_ids.empty()) return;
    std::size_t kept = 0;
    std::size_t begin = 0;
    for (std::size_t& end : metric_ends_) {
        for (std::size_t i = begin; i < end; ++i) {
            if (run_ids.contains(metrics_[i].run_id)) continue;
            if (kept != i) metrics_[kept] = std::move(metrics_[i]);
            ++kept;
        }
        begin = std::exchange(end, kept);
    }
    metrics_.resize(kept);
    // Histograms carry no offsets, so a plain erase is enough.
    std::erase_if(histograms_, [&](const HistogramRow& h) { return run_ids.contains(h.run_id); });
}

}  // namespace vondrik
