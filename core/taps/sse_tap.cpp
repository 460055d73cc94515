#include "core/taps/sse_tap.hpp"

#include "core/downsample/lttb.hpp"

#include <map>
#include <string_view>

namespace vondrik {

StorageResult<void> SseTap::on_batch(const ConvertedBatch& batch) {
    // Nobody listens: every send would be dropped anyway.
    if (sender_.receiver_count() == 0) return {};

    std::vector<SseEventData> groups;
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
    for (std::size_t i = 0; i < batch.envelopes().size(); ++i) {
        const auto rows = batch.metrics_of(i);
        if (rows.empty()) continue;
        groups.clear();
        index.clear();
        // Series in the order they first appear ("x" and "/x" are one series).
        for (const MetricRow& row : rows) {
            auto [it, added] = index.try_emplace({row.key, row.context}, groups.size());
            if (added) groups.push_back(SseEventData{row.run_id, row.key, row.context, {}});
            groups[it->second].points.emplace_back(static_cast<double>(row.step), row.value);
        }
        for (auto& event : groups) {
            if (event.points.size() > kLiveEventMaxPoints) {
                if (auto thinned = lttb(event.points, kLiveEventMaxPoints)) event.points = std::move(*thinned);
            }
            sender_.send(std::move(event));
        }
    }
    return {};
}

}  // namespace vondrik
