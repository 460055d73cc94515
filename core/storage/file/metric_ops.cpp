// Metric and histogram series: one file per run, key and context, grown by appends; queries
// read only the files that can hold the selected series.

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace vondrik {

using namespace file_store;

namespace {

// A series of one file as a walk over it finds it: rows of the selection with one exact key and
// context, counted in file order. Ranks are positions in step order (file order within a step).
struct FileSeries {
    std::string key;
    std::string context;
    std::uint64_t rows = 0;
    bool by_step = true;  // the rows come in step order, so a row's rank is its place in the file
    std::int64_t last_step = 0;
    // What a read keeps: every row, or those at `keep`, (place in the file, rank) pairs in file
    // order, from which the rows are put in rank order.
    bool keep_all = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keep;
    std::size_t next = 0;  // the first pair of `keep` not reached yet
    std::vector<MetricRow> kept;
};

// The ranks thinning keeps of n rows: the first, the last and every k-th, k = ceil(n / limit),
// so at most about `limit`. A limit of 0 keeps the last, the series' current value.
std::vector<std::uint64_t> kept_ranks(std::uint64_t n, std::uint64_t limit) {
    std::vector<std::uint64_t> ranks;
    if (limit == 0) {
        ranks.push_back(n - 1);
        return ranks;
    }
    const std::uint64_t stride = (n + limit - 1) / limit;
    for (std::uint64_t i = 0; i < n; i += stride) ranks.push_back(i);
    if (ranks.back() != n - 1) ranks.push_back(n - 1);
    return ranks;
}

// Walks a series file, handing visit(series, place) each row of the selection, with its series
// (added on first sight, in order of appearance) and its place among that series' rows.
template <class Visit>
StorageResult<void> walk_series(const OpenFile& file, const MetricQuery& query, std::vector<FileSeries>& series,
                                Visit&& visit) {
    std::size_t last = 0;
    return walk_list<MetricRow>(file, [&](MetricRow& row) {
        if ((query.key && row.key != *query.key) || (query.context && row.context != *query.context)) return;
        // Mostly a file holds one series. A series is placed where it first appears, before
        // after_step, so series of equal steps keep the order a whole read gives them.
        if (last >= series.size() || series[last].key != row.key || series[last].context != row.context) {
            const auto found = std::ranges::find_if(
                series, [&](const FileSeries& s) { return s.key == row.key && s.context == row.context; });
            last = static_cast<std::size_t>(found - series.begin());
            if (found == series.end()) series.push_back(FileSeries{.key = row.key, .context = row.context});
        }
        if (query.after_step && row.step <= *query.after_step) return;
        FileSeries& one = series[last];
        visit(one, one.rows, row);
        ++one.rows;
    });
}

// Counts each series of the file and notes whether its rows come in step order.
StorageResult<std::vector<FileSeries>> count_series(const OpenFile& file, const MetricQuery& query) {
    std::vector<FileSeries> series;
    auto done = walk_series(file, query, series, [](FileSeries& one, std::uint64_t place, const MetricRow& row) {
        if (place > 0 && row.step < one.last_step) one.by_step = false;
        one.last_step = row.step;
    });
    if (!done) return storage_failure(done.error());
    return series;
}

// The series of one file as query_metrics reads them: each sorted by step and thinned to about
// max_points rows, holding only the rows kept. The file is counted first; a series out of step
// order is walked once more for its steps; then the kept rows are read.
StorageResult<std::vector<FileSeries>> read_series(const OpenFile& file, const MetricQuery& query) {
    auto series = count_series(file, query);
    if (!series) return storage_failure(series.error());
    bool ranked = true;
    for (auto& one : *series) {
        one.keep_all = !query.max_points || *query.max_points >= one.rows;  // none, too
        ranked = ranked && (one.keep_all || one.by_step);
    }
    // Steps and places of the series out of order, to rank them.
    std::vector<std::vector<std::pair<std::int64_t, std::uint64_t>>> steps(series->size());
    if (!ranked) {
        for (std::size_t i = 0; i < series->size(); ++i) {
            const FileSeries& one = (*series)[i];
            if (!one.keep_all && !one.by_step) steps[i].reserve(one.rows);
        }
        std::vector<FileSeries> again;
        auto done = walk_series(file, query, again, [&](FileSeries& one, std::uint64_t place, const MetricRow& row) {
            const std::size_t i = static_cast<std::size_t>(&one - again.data());
            if (i < steps.size() && steps[i].capacity() > 0) steps[i].emplace_back(row.step, place);
        });
        if (!done) return storage_failure(done.error());
    }
    for (std::size_t i = 0; i < series->size(); ++i) {
        FileSeries& one = (*series)[i];
        if (one.keep_all) continue;
        const auto ranks = kept_ranks(one.rows, *query.max_points);
        if (one.by_step) {
            for (std::size_t r = 0; r < ranks.size(); ++r) one.keep.emplace_back(ranks[r], r);
        } else {
            std::ranges::sort(steps[i]);  // by step, then place: a stable sort by step
            for (std::size_t r = 0; r < ranks.size(); ++r) one.keep.emplace_back(steps[i][ranks[r]].second, r);
            std::vector<std::pair<std::int64_t, std::uint64_t>>().swap(steps[i]);
            std::ranges::sort(one.keep);
        }
        one.kept.resize(one.keep.size());
    }
    std::vector<FileSeries> read;
    auto done = walk_series(file, query, read, [&](FileSeries& seen, std::uint64_t place, const MetricRow& row) {
        FileSeries& one = (*series)[static_cast<std::size_t>(&seen - read.data())];
        if (one.keep_all) {
            one.kept.push_back(row);
        } else if (one.next < one.keep.size() && one.keep[one.next].first == place) {
            one.kept[one.keep[one.next++].second] = row;
        }
    });
    if (!done) return storage_failure(done.error());
    for (auto& one : *series) {
        if (one.keep_all) sort_by_step(one.kept);
    }
    return series;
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
    const std::span<const Row> given = rows;
    std::set<std::string, std::less<>> runless;
    std::vector<Row> kept;
    if (checks != nullptr && !checks->dropped.empty()) {
        std::ranges::copy_if(rows, std::back_inserter(kept),
                             [&](const Row& r) { return !dropped_by(checks, r.run_id); });
        rows = kept;
    }
    auto done = staged_whole(std::move(*held), [&] {
        return append_groups(
            rows, [](const Row& r) { return std::tie(r.run_id, r.key, r.context); },
            [&](const std::string& id) {
                auto run = require_run(id);
                if (!run) runless.insert(id);
                return run;
            },
            [&](const RunMeta& run, const Row& head) -> StorageResult<std::filesystem::path> {
                if (auto e = check_series_names(head.key, head.context)) return storage_failure(std::move(*e));
                return run_dir(run) / dir / series_file_name(head.key, head.context);
            },
            [&](const std::filesystem::path& file, const std::vector<std::size_t>& group) {
                return append_list(file, rows, group);
            });
    });
    // What was refused, by the tests the groups and the appends make: a failure is rare, and a
    // success costs nothing more.
    if (!done && checks != nullptr) {
        for (std::size_t i = 0; i < given.size(); ++i) {
            const Row& row = given[i];
            if (runless.contains(row.run_id) || check_series_names(row.key, row.context) || unwritable(row))
                checks->refused.push_back(i);
        }
    }
    return done;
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

StorageResult<void> FileStorage::for_each_metric_file(const MetricQuery& query,
                                                     const std::function<StorageResult<void>(const OpenFile&)>& visit) const {
    if (!query.run_id) return storage_failure(StorageError::invalid_operation("run_id required"));
    auto run = require_run(*query.run_id);
    if (!run) return storage_failure(run.error());
    const auto dir = run_dir(*run) / kMetricsDir;
    auto files = series_files(dir, query.key, query.context);
    if (!files) return storage_failure(files.error());
    for (const auto& name : *files) {
        auto opened = open_file(dir / name);
        if (!opened) return storage_failure(opened.error());
        if (!*opened) continue;  // a vanished file holds nothing
        if (auto done = visit(**opened); !done) return done;
    }
    return {};
}

StorageResult<std::vector<MetricRow>> FileStorage::query_metrics(const MetricQuery& query) const {
    // Each series is thinned as it is read, so only the kept rows of any series are held.
    std::vector<MetricRow> result;
    auto done = for_each_metric_file(query, [&](const OpenFile& file) -> StorageResult<void> {
        auto series = read_series(file, query);
        if (!series) return storage_failure(series.error());
        for (auto& one : *series) {
            // Mostly one series is read: its rows become the result as they are.
            if (result.empty()) {
                result = std::move(one.kept);
            } else {
                std::ranges::move(one.kept, std::back_inserter(result));
            }
            std::vector<MetricRow>().swap(one.kept);
        }
        return {};
    });
    if (!done) return storage_failure(done.error());
    sort_by_step(result);
    return result;
}

StorageResult<std::vector<MetricSeriesCount>> FileStorage::list_metric_series(const MetricQuery& query) const {
    // Counted as they are walked: no row is held.
    std::vector<MetricSeriesCount> result;
    auto done = for_each_metric_file(query, [&](const OpenFile& file) -> StorageResult<void> {
        auto series = count_series(file, query);
        if (!series) return storage_failure(series.error());
        for (auto& one : *series) {
            if (one.rows == 0) continue;  // none after after_step
            const bool capped = query.max_points && *query.max_points < one.rows;
            result.push_back({std::move(one.key), std::move(one.context), capped ? *query.max_points + 1 : one.rows});
        }
        return {};
    });
    if (!done) return storage_failure(done.error());
    std::ranges::sort(result);
    return result;
}

StorageResult<std::optional<std::int64_t>> FileStorage::get_max_step(const std::string& run_id) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return std::nullopt;
    // Only the highest step is kept as the files are walked.
    std::optional<std::int64_t> highest;
    auto done = walk_series_rows<MetricRow>(run_dir(**run) / kMetricsDir, std::nullopt, std::nullopt,
                                            [&](const MetricRow& row) { highest = std::max(highest.value_or(row.step), row.step); });
    if (!done) return storage_failure(done.error());
    return highest;
}

StorageResult<HistogramCount> FileStorage::count_histograms(const std::string& run_id,
                                                            const std::optional<std::string>& key,
                                                            const std::optional<std::string>& context) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    HistogramCount count;
    if (!*run) return count;
    auto done = walk_series_rows<HistogramRow>(run_dir(**run) / kHistogramsDir, key, context,
                                               [&](const HistogramRow& row) { count.add(row); });
    if (!done) return storage_failure(done.error());
    return count;
}

StorageResult<std::vector<HistogramRow>> FileStorage::query_histograms(const std::string& run_id,
                                                                       const std::optional<std::string>& key,
                                                                       const std::optional<std::string>& context) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return std::vector<HistogramRow>{};
    return read_series_rows<HistogramRow>(run_dir(**run) / kHistogramsDir, key, context);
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
