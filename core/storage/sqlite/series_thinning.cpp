/*
 * Reads kept metric points back by rowid through one reused statement, and merges the kept points
 * of several series into one step order.
 */
#include "core/storage/sqlite/series_thinning.hpp"

#include <algorithm>

namespace vondrik::sqlite {

namespace {

// Each lookup is one seek on the table's rowid, whatever indexes exist.
constexpr std::string_view kPointByRowid =
    "SELECT run_id, step, wall_time, key, context, value FROM metrics WHERE rowid = ?";

}  // namespace

StorageResult<void> read_points(Connection& conn, std::span<const std::int64_t> rowids, std::vector<MetricRow>& rows) {
    auto point = conn.prepare(kPointByRowid);
    if (!point) return storage_failure(point.error());
    for (const std::int64_t rowid : rowids) {
        point->bind(1, rowid);
        auto found = point->step();
        if (!found) return storage_failure(found.error());
        // A rowid with no row left in metrics adds nothing, so rows can grow by fewer than
        // rowids.size().
        if (*found) {
            rows.push_back(MetricRow{point->text(0), point->integer(1), point->real(2), point->text(3), point->text(4),
                                     point->real(5)});
            if (auto e = point->take_error()) return storage_failure(*e);
        }
        // The reset is needed before the next bind and step can run the query again.
        point->reset();
    }
    return {};
}

void order_by_step(std::vector<MetricRow>& rows) {
    auto by_step = [](const MetricRow& a, const MetricRow& b) { return a.step < b.step; };
    // A single series is in order already.
    if (!std::is_sorted(rows.begin(), rows.end(), by_step)) std::stable_sort(rows.begin(), rows.end(), by_step);
}

}  // namespace vondrik::sqlite
