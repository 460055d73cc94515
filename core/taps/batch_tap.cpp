#include "core/taps/batch_tap.hpp"

#include "core/ingest/convert.hpp"

#include <iterator>

namespace vondrik {

const EnvelopeBatch ConvertedBatch::kNoEnvelopes;

ConvertedBatch::ConvertedBatch(const EnvelopeBatch& envelopes) { assign(envelopes); }

void ConvertedBatch::assign(const EnvelopeBatch& envelopes) {
    envelopes_ = &envelopes;
    metrics_.clear();
    metric_ends_.clear();
    histograms_.clear();
    metric_ends_.reserve(envelopes.size());
    // At most one row per payload entry; growing step by step costs more than the slack.
    std::size_t entries = 0;
    for (const Envelope& envelope : envelopes)
        if (envelope.kind == "metric") entries += envelope.payload.size();
    metrics_.reserve(entries);
    for (const Envelope& envelope : envelopes) {
        append_envelope_metrics(envelope, metrics_);
        metric_ends_.push_back(metrics_.size());
        auto histograms = envelope_to_histograms(envelope);
        histograms_.insert(histograms_.end(), std::make_move_iterator(histograms.begin()),
                           std::make_move_iterator(histograms.end()));
    }
}

std::span<const MetricRow> ConvertedBatch::metrics_of(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : metric_ends_[index - 1];
    return std::span<const MetricRow>(metrics_).subspan(begin, metric_ends_[index] - begin);
}

}  // namespace vondrik
