#pragma once

// What GET /metrics answers for a set of rows of any series, built the simplest way: the rows
// grouped by key and context, narrowed to the given key and context, and each series written
// as the handler writes it. The tests compare the handler's answers against it.

#include "server/routes/metrics_series.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrik::routes {

// An array of series objects ordered by key, then context; each series downsampled to at most
// max_points points.
inline std::expected<std::string, ThresholdTooSmall> single_query_series(std::span<const MetricRow> rows,
                                                                         const std::optional<std::string>& key,
                                                                         const std::optional<std::string>& context,
                                                                         std::uint64_t max_points) {
    std::map<std::pair<std::string_view, std::string_view>, std::vector<MetricRow>> groups;
    for (const auto& row : rows) {
        if (key && row.key != *key) continue;
        if (context && row.context != *context) continue;
        groups[{row.key, row.context}].push_back(row);
    }
    std::string out;
    out.push_back('[');
    for (const auto& [id, series] : groups) {
        if (auto written = append_query_series(out, series, max_points); !written) return std::unexpected(written.error());
    }
    out.push_back(']');
    return out;
}

}  // namespace vondrik::routes
