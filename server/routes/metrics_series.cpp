#include "server/routes/metrics_series.hpp"

#include "core/downsample/lttb.hpp"
#include "server/routes/smoothing.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vondrik::routes {

namespace {

struct SeriesPoint {
    double step = 0.0;
    double wall_time = 0.0;
    double value = 0.0;
};

JsonValue point_object(std::size_t idx, std::int64_t step, double value, double wall_time) {
    JsonValue p = JsonValue::object();
    p["idx"] = static_cast<std::uint64_t>(idx);
    p["step"] = step;
    p["value"] = value;
    p["wall_time"] = wall_time;
    return p;
}

std::vector<XyPoint> step_value_pairs(const std::vector<SeriesPoint>& points) {
    std::vector<XyPoint> pairs;
    pairs.reserve(points.size());
    for (const auto& p : points) pairs.emplace_back(p.step, p.value);
    return pairs;
}

std::expected<std::vector<XyPoint>, ThresholdTooSmall> downsample(const std::vector<XyPoint>& pairs,
                                                                   std::uint64_t threshold) {
    if (threshold < 2) {
        // LTTB cannot keep fewer than two points; a lone point needs no downsampling.
        if (pairs.size() >= 2) return std::unexpected(ThresholdTooSmall{});
        return pairs;
    }
    auto kept = lttb(pairs, static_cast<std::size_t>(threshold));
    if (!kept) return std::unexpected(ThresholdTooSmall{});
    return std::move(*kept);
}

}  // namespace

std::int64_t truncate_step(double step) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (step != step) return 0;
    if (step >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (step < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(step);
}

std::expected<std::vector<JsonValue>, ThresholdTooSmall> single_query_series(
    std::span<const MetricRow> rows, const std::optional<std::string>& key,
    const std::optional<std::string>& context, std::uint64_t max_points) {
    std::map<std::pair<std::string_view, std::string_view>, std::vector<SeriesPoint>> groups;
    for (const auto& row : rows) {
        if (key && row.key != *key) continue;
        if (context && row.context != *context) continue;
        groups[{row.key, row.context}].push_back(
            SeriesPoint{static_cast<double>(row.step), row.wall_time, row.value});
    }

    std::vector<JsonValue> out;
    out.reserve(groups.size());
    for (const auto& [id, points] : groups) {
        JsonValue list = JsonValue::array();
        if (points.size() == 1) {
            const auto& p = points.front();
            list.push_back(point_object(0, truncate_step(p.step), p.value, p.wall_time));
        } else {
            auto kept = downsample(step_value_pairs(points), std::min<std::uint64_t>(points.size(), max_points));
            if (!kept) return std::unexpected(kept.error());
            // The wall time of a kept point: that of the last point with the same step.
            std::unordered_map<std::int64_t, double> wall_by_step;
            wall_by_step.reserve(points.size());
            for (const auto& p : points) wall_by_step[truncate_step(p.step)] = p.wall_time;
            list.get_ref<JsonValue::array_t&>().reserve(kept->size());
            for (std::size_t i = 0; i < kept->size(); ++i) {
                const auto [x, y] = (*kept)[i];
                const std::int64_t step = truncate_step(x);
                const auto wall = wall_by_step.find(step);
                list.push_back(point_object(i, step, y, wall == wall_by_step.end() ? 0.0 : wall->second));
            }
        }
        JsonValue series = JsonValue::object();
        series["context"] = std::string(id.second);
        series["key"] = std::string(id.first);
        series["points"] = std::move(list);
        out.push_back(std::move(series));
    }
    return out;
}

std::expected<JsonValue, ThresholdTooSmall> batch_item_series(std::span<const MetricRow> rows,
                                                              const MetricsQueryParams& item,
                                                              std::uint64_t max_points) {
    std::vector<SeriesPoint> points;
    points.reserve(rows.size());
    for (const auto& row : rows) points.push_back(SeriesPoint{static_cast<double>(row.step), row.wall_time, row.value});

    std::vector<XyPoint> pairs = step_value_pairs(points);
    if (item.ema_alpha) ema_smooth(pairs, *item.ema_alpha);
    auto kept = downsample(pairs, max_points);
    if (!kept) return std::unexpected(kept.error());

    // The wall time of a kept point: that of the first point at the same step. Steps are whole
    // numbers, so "within half a step" means equal.
    std::unordered_map<double, double> wall_by_step;
    wall_by_step.reserve(points.size());
    for (const auto& p : points) wall_by_step.try_emplace(p.step, p.wall_time);

    JsonValue list = JsonValue::array();
    list.get_ref<JsonValue::array_t&>().reserve(kept->size());
    for (std::size_t i = 0; i < kept->size(); ++i) {
        const auto [x, y] = (*kept)[i];
        const auto wall = wall_by_step.find(x);
        list.push_back(point_object(i, truncate_step(x), y, wall == wall_by_step.end() ? 0.0 : wall->second));
    }

    JsonValue answer = JsonValue::object();
    answer["context"] = item.context ? JsonValue(*item.context) : JsonValue(nullptr);
    answer["key"] = item.key ? JsonValue(*item.key) : JsonValue(nullptr);
    answer["points"] = std::move(list);
    answer["run_id"] = item.run_id;
    return answer;
}

}  // namespace vondrik::routes
