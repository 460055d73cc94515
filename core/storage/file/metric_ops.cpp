// Metric and histogram series: one file per run, key and context, grown by appends; queries
// read only the files that can hold the selected series.

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace vondrik {

using namespace file_store;

namespace {

// At most about max_points rows: the first, the last and every k-th, k = ceil(n / max_points).
// A limit of 0 keeps the last row, the series' current value.
void thin(std::vector<MetricRow>& rows, std::uint64_t max_points) {
    const std::uint64_t n = rows.size();
    if (n == 0 || max_points >= n) return;
    if (max_points == 0) {
        rows.erase(rows.begin(), rows.end() - 1);
        return;
    }
    const std::uint64_t stride = (n + max_points - 1) / max_points;
    std::size_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i != 0 && i != n - 1 && i % stride != 0) continue;
        // Moving a row onto itself would empty its texts.
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
}

}  // namespace

// Series files are named after the key and context, which therefore must not hold a NUL.
template <JsonRecordType Row>
StorageResult<void> FileStorage::append_series(std::span<const Row> rows, std::string_view dir,
                                               RunChecks* checks) const {
    if (rows.empty()) return {};
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto checked = check_runs(rows, checks, [&](const std::string& id) { return run_now(id); });
    if (!checked) return checked;
    std::vector<Row> kept;
    if (checks != nullptr && !checks->dropped.empty()) {
        std::ranges::copy_if(rows, std::back_inserter(kept),
                             [&](const Row& r) { return !dropped_by(checks, r.run_id); });
        rows = kept;
    }
    return append_groups(
        rows, [](const Row& r) { return std::tie(r.run_id, r.key, r.context); },
        [&](const std::string& id) { return require_run(id); },
        [&](const RunMeta& run, const Row& head) -> StorageResult<std::filesystem::path> {
            if (auto e = check_series_names(head.key, head.context)) return storage_failure(std::move(*e));
            return run_dir(run) / dir / series_file_name(head.key, head.context);
        },
        [&](const std::filesystem::path& file, const std::vector<std::size_t>& group) {
            return append_list(file, rows, group);
        });
}

std::optional<StorageError> FileStorage::check_series_name(std::string_view key, std::string_view context) const {
    return check_series_names(key, context);
}

StorageResult<void> FileStorage::insert_metrics(std::span<const MetricRow> rows, RunChecks* checks) const {
    return append_series(rows, kMetricsDir, checks);
}

StorageResult<void> FileStorage::insert_histograms(std::span<const HistogramRow> rows, RunChecks* checks) const {
    return append_series(rows, kHistogramsDir, checks);
}

StorageResult<void> FileStorage::for_each_metric_series(
    const MetricQuery& query, const std::function<void(std::vector<MetricRow>&&)>& visit) const {
    if (!query.run_id) return storage_failure(StorageError::invalid_operation("run_id required"));
    auto run = require_run(*query.run_id);
    if (!run) return storage_failure(run.error());
    return for_each_series<MetricRow>(run_dir(*run) / kMetricsDir, query.key, query.context,
                                      [&](std::vector<MetricRow>&& rows) {
        if (query.after_step) std::erase_if(rows, [&](const MetricRow& r) { return r.step <= *query.after_step; });
        if (!rows.empty()) visit(std::move(rows));
    });
}

StorageResult<std::vector<MetricRow>> FileStorage::query_metrics(const MetricQuery& query) const {
    // Each series is thinned as it is read, so only the kept rows of the others are held.
    std::vector<MetricRow> result;
    auto done = for_each_metric_series(query, [&](std::vector<MetricRow>&& rows) {
        sort_by_step(rows);
        if (query.max_points) thin(rows, *query.max_points);
        std::ranges::move(rows, std::back_inserter(result));
    });
    if (!done) return storage_failure(done.error());
    sort_by_step(result);
    return result;
}

StorageResult<std::vector<MetricSeriesCount>> FileStorage::list_metric_series(const MetricQuery& query) const {
    std::vector<MetricSeriesCount> result;
    auto done = for_each_metric_series(query, [&](std::vector<MetricRow>&& rows) {
        const bool capped = query.max_points && *query.max_points < rows.size();
        result.push_back({rows.front().key, rows.front().context, capped ? *query.max_points + 1 : rows.size()});
    });
    if (!done) return storage_failure(done.error());
    std::ranges::sort(result);
    return result;
}

StorageResult<std::optional<std::int64_t>> FileStorage::get_max_step(const std::string& run_id) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return std::nullopt;
    auto series = select_series<MetricRow>(run_dir(**run) / kMetricsDir, std::nullopt, std::nullopt);
    if (!series) return storage_failure(series.error());
    std::optional<std::int64_t> highest;
    for (const auto& rows : *series) {
        for (const auto& row : rows) highest = std::max(highest.value_or(row.step), row.step);
    }
    return highest;
}

StorageResult<std::vector<HistogramRow>> FileStorage::query_histograms(const std::string& run_id,
                                                                       const std::optional<std::string>& key,
                                                                       const std::optional<std::string>& context) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return std::vector<HistogramRow>{};
    auto series = select_series<HistogramRow>(run_dir(**run) / kHistogramsDir, key, context);
    if (!series) return storage_failure(series.error());
    std::vector<HistogramRow> result;
    for (auto& rows : *series) std::ranges::move(rows, std::back_inserter(result));
    sort_by_step(result);
    return result;
}

namespace {

std::filesystem::path relative_dir(const RunMeta& run, std::string_view dir) {
    return std::filesystem::path(run.project) / run.run_id / dir;
}

}  // namespace

StorageResult<void> FileStorage::delete_metrics_for_run(const std::string& run_id) const {
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return {};
    return remove_below(root_, relative_dir(**run, kMetricsDir));
}

StorageResult<void> FileStorage::delete_histograms_for_run(const std::string& run_id) const {
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return {};
    return remove_below(root_, relative_dir(**run, kHistogramsDir));
}

}  // namespace vondrik
