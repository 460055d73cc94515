#include "core/taps/sse_tap.hpp"

#include "core/downsample/lttb.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace vondrik {

namespace {

// Above this many rows an envelope's series are found through a map; below, a scan is cheaper.
constexpr std::size_t kScanLimit = 16;

}  // namespace

StorageResult<void> SseTap::on_batch(const ConvertedBatch& batch) {
    // Nobody listens: every send would be dropped anyway.
    if (sender_.receiver_count() == 0) return {};

    // The whole batch goes out as one send, so streams are woken once per batch.
    std::vector<SseEventData> events;
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
    for (std::size_t i = 0; i < batch.envelopes().size(); ++i) {
        const auto rows = batch.metrics_of(i);
        if (rows.empty()) continue;
        const std::size_t first = events.size();
        index.clear();
        // Series in the order they first appear ("x" and "/x" are one series).
        for (const MetricRow& row : rows) {
            std::size_t at = events.size();
            if (rows.size() <= kScanLimit) {
                const auto it = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
                                             [&](const SseEventData& e) {
                                                 return e.key == row.key && e.context == row.context;
                                             });
                at = static_cast<std::size_t>(it - events.begin());
            } else {
                at = index.try_emplace({row.key, row.context}, events.size()).first->second;
            }
            if (at == events.size()) events.push_back(SseEventData{row.run_id, row.key, row.context, {}});
            events[at].points.emplace_back(static_cast<double>(row.step), row.value);
        }
        for (std::size_t e = first; e < events.size(); ++e) {
            auto& points = events[e].points;
            if (points.size() > kLiveEventMaxPoints) {
                if (auto thinned = lttb(points, kLiveEventMaxPoints)) points = std::move(*thinned);
            }
        }
    }
    sender_.send_all(std::move(events));
    return {};
}

}  // namespace vondrik
