#include "server/routes/metrics_series.hpp"

#include "core/downsample/lttb.hpp"
#include "core/json/json_writer.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/smoothing.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace vondrik::routes {

namespace {

using namespace std::string_view_literals;

// A point as the handlers hold it: every field a float, the step converted from its integer.
struct SeriesPoint {
    double step = 0.0;
    double wall_time = 0.0;
    double value = 0.0;
};

// {"idx":..,"step":..,"value":..,"wall_time":..}, members in the order a JSON object keeps them.
void write_point(std::string& out, std::size_t idx, std::int64_t step, double value, double wall_time) {
    out.append(R"({"idx":)"sv);
    write_json_uint(out, idx);
    out.append(R"(,"step":)"sv);
    write_json_int(out, step);
    out.append(R"(,"value":)"sv);
    write_json_float(out, value);
    out.append(R"(,"wall_time":)"sv);
    write_json_float(out, wall_time);
    out.push_back('}');
}

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        write_json_string(out, *text);
    } else {
        out.append("null"sv);
    }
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

// The wall times of a series by step, ordered by step and, within a step, by row order. Storage
// hands rows out ordered by step, so sorting is rarely needed; a flat list is a fraction of the
// memory of a hash map of every point.
template <class Step>
class WallTimes {
public:
    template <class ToStep>
    WallTimes(const std::vector<SeriesPoint>& points, ToStep to_step) {
        entries_.reserve(points.size());
        for (const auto& p : points) entries_.emplace_back(to_step(p.step), p.wall_time);
        if (!std::ranges::is_sorted(entries_, {}, &Entry::first))
            std::ranges::stable_sort(entries_, {}, &Entry::first);
    }

    // The wall time of the first (or last) point in row order at `step`; 0.0 when none is.
    double first(Step step) const {
        const auto it = std::ranges::lower_bound(entries_, step, {}, &Entry::first);
        return it != entries_.end() && it->first == step ? it->second : 0.0;
    }
    double last(Step step) const {
        const auto it = std::ranges::upper_bound(entries_, step, {}, &Entry::first);
        return it != entries_.begin() && std::prev(it)->first == step ? std::prev(it)->second : 0.0;
    }

private:
    using Entry = std::pair<Step, double>;
    std::vector<Entry> entries_;
};

}  // namespace

std::int64_t truncate_step(double step) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (step != step) return 0;
    if (step >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (step < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(step);
}

namespace {

// One series object of GET /metrics, after a comma when it follows another.
std::expected<void, ThresholdTooSmall> write_query_series(std::string& out, std::string_view key,
                                                          std::string_view context, std::vector<SeriesPoint>& points,
                                                          std::uint64_t max_points) {
    // Downsampled before anything is written, so a refused series leaves `out` as it was.
    std::vector<XyPoint> kept;
    if (points.size() >= 2) {
        auto downsampled = downsample(step_value_pairs(points), std::min<std::uint64_t>(points.size(), max_points));
        if (!downsampled) return std::unexpected(downsampled.error());
        kept = std::move(*downsampled);
    }
    if (out.size() > 1) out.push_back(',');
    out.append(R"({"context":)"sv);
    write_json_string(out, context);
    out.append(R"(,"key":)"sv);
    write_json_string(out, key);
    out.append(R"(,"points":[)"sv);
    if (points.size() == 1) {
        const auto& p = points.front();
        write_point(out, 0, truncate_step(p.step), p.value, p.wall_time);
    } else {
        // The wall time of a kept point: that of the last point with the same step.
        const WallTimes<std::int64_t> walls(points, truncate_step);
        std::vector<SeriesPoint>().swap(points);
        out.reserve(out.size() + kept.size() * kAnswerBytesPerPoint);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto [x, y] = kept[i];
            const std::int64_t step = truncate_step(x);
            if (i) out.push_back(',');
            write_point(out, i, step, y, walls.last(step));
        }
    }
    out.append("]}"sv);
    return {};
}

std::vector<SeriesPoint> series_points(std::span<const MetricRow> rows) {
    std::vector<SeriesPoint> points;
    points.reserve(rows.size());
    for (const auto& row : rows) points.push_back(SeriesPoint{static_cast<double>(row.step), row.wall_time, row.value});
    return points;
}

}  // namespace

std::expected<void, ThresholdTooSmall> append_query_series(std::string& out, std::span<const MetricRow> rows,
                                                           std::uint64_t max_points) {
    if (rows.empty()) return {};
    auto points = series_points(rows);
    return write_query_series(out, rows.front().key, rows.front().context, points, max_points);
}

std::expected<void, ThresholdTooSmall> write_batch_item_series(std::string& out, std::span<const MetricRow> rows,
                                                               const MetricsQueryParams& item,
                                                               std::uint64_t max_points) {
    std::vector<SeriesPoint> points = series_points(rows);
    std::vector<XyPoint> pairs = step_value_pairs(points);
    if (item.ema_alpha) ema_smooth(pairs, *item.ema_alpha);
    auto kept = downsample(pairs, max_points);
    if (!kept) return std::unexpected(kept.error());
    std::vector<XyPoint>().swap(pairs);

    // The wall time of a kept point: that of the first point at the same step. Steps are whole
    // numbers, so "within half a step" means equal.
    const WallTimes<double> walls(points, [](double step) { return step; });
    std::vector<SeriesPoint>().swap(points);

    out.append(R"({"context":)"sv);
    write_optional_string(out, item.context);
    out.append(R"(,"key":)"sv);
    write_optional_string(out, item.key);
    out.append(R"(,"points":[)"sv);
    out.reserve(out.size() + kept->size() * kAnswerBytesPerPoint);
    for (std::size_t i = 0; i < kept->size(); ++i) {
        const auto [x, y] = (*kept)[i];
        if (i) out.push_back(',');
        write_point(out, i, truncate_step(x), y, walls.first(x));
    }
    out.append(R"(],"run_id":)"sv);
    write_json_string(out, item.run_id);
    out.push_back('}');
    return {};
}

}  // namespace vondrik::routes
