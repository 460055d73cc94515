// Metric points, histograms and run summaries.

#include "core/storage/sqlite/json_columns.hpp"
#include "core/storage/sqlite/metric_query.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/summary_fold.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kInsertMetric =
    "INSERT INTO metrics (run_id, step, wall_time, key, context, value) VALUES (?, ?, ?, ?, ?, ?)";

// With no rows the maximum is NULL and COALESCE turns it into 0, which get_max_step cannot tell
// apart from a real largest step of 0.
constexpr std::string_view kMaxStep = "SELECT COALESCE(MAX(step), 0) FROM metrics WHERE run_id = ?";

constexpr std::string_view kDeleteMetrics = "DELETE FROM metrics WHERE run_id = ?";

constexpr std::string_view kInsertHistogram =
    "INSERT INTO histograms (run_id, step, wall_time, key, context, bucket_limits, bucket_counts, min, max, num, "
    "sum, sum_squares) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Each optional filter applies only when its parameter is non-NULL, so one text serves every
// combination of key and context.
constexpr std::string_view kQueryHistograms =
    "SELECT run_id, step, wall_time, key, context, bucket_limits, bucket_counts, min, max, num, sum, sum_squares "
    "FROM histograms WHERE run_id = ?1 AND (?2 IS NULL OR key = ?2) AND (?3 IS NULL OR context = ?3) "
    "ORDER BY step ASC";

// The buckets of a stored list are its commas and one more, but for the empty list "[]".
constexpr std::string_view kCountHistograms =
    "SELECT COUNT(*), "
    "COALESCE(SUM(length(bucket_limits) - length(replace(bucket_limits, ',', '')) + (length(bucket_limits) > 2) "
    "+ length(bucket_counts) - length(replace(bucket_counts, ',', '')) + (length(bucket_counts) > 2)), 0), "
    "COALESCE(SUM(length(CAST(run_id AS BLOB)) + length(CAST(key AS BLOB)) + length(CAST(context AS BLOB))), 0) "
    "FROM histograms WHERE run_id = ?1 AND (?2 IS NULL OR key = ?2) AND (?3 IS NULL OR context = ?3)";

constexpr std::string_view kDeleteHistograms = "DELETE FROM histograms WHERE run_id = ?";

// Deliberately left open: get_summary appends one placeholder per id of a chunk and the closing
// parenthesis.
constexpr std::string_view kSummaryHead =
    "SELECT run_id, key, context, last, best, best_step, min_val, max_val, user_val, direction FROM run_summary "
    "WHERE run_id IN (";

// One series by the table's primary key, and a run's first row by its prefix.
constexpr std::string_view kSeriesSummary =
    "SELECT run_id, key, context, last, best, best_step, min_val, max_val, user_val, direction FROM run_summary "
    "WHERE run_id = ? AND key = ? AND context = ?";
constexpr std::string_view kHasSummary = "SELECT EXISTS (SELECT 1 FROM run_summary WHERE run_id = ?)";

// Well below the smallest limit on bound parameters any SQLite build has had (999).
constexpr std::size_t kSummaryChunk = 500;

// Used when the query sets no max_points; an explicit 0 is kept and thins every series to its last
// point.
constexpr std::int64_t kDefaultMaxPoints = 100'000;

constexpr std::string_view kRunNow = "SELECT stamp, owner_id FROM runs WHERE run_id = ?";
constexpr std::string_view kIdHeld = "SELECT EXISTS (SELECT 1 FROM run_deletions WHERE run_id = ?)";

// What the run checks compare: the run stored under `run_id` now, or whether a deletion holds the
// id, on the caller's connection, inside its transaction.
StorageResult<std::optional<RunChecks::Current>> run_now(Connection& conn, const std::string& run_id) {
    // fetch_first yields the first row mapped by the lambda, or an empty optional when the run is
    // not stored.
    auto run = sqlite::fetch_first(
        conn, kRunNow, [](Statement& s) { return RunChecks::Current{s.integer(0), s.optional_integer(1)}; }, run_id);
    // An error or a stored run ends the lookup; only an id with no run row goes on to the deletion
    // table.
    if (!run || *run) return run;
    auto held = sqlite::fetch_count(conn, kIdHeld, run_id);
    if (!held) return storage_failure(held.error());
    if (*held == 0) return std::nullopt;
    // A run that is gone but whose id a deletion still holds is reported as held, so its checks
    // can tell it from an id never used.
    return RunChecks::Current{.held = true};
}

// Column indexes follow the SELECT list of kQueryHistograms; a bucket list whose text does not
// parse reads as an empty list rather than failing the query.
HistogramRow read_histogram(Statement& s) {
    HistogramRow h;
    h.run_id = s.text(0);
    h.step = s.integer(1);
    h.wall_time = s.real(2);
    h.key = s.text(3);
    h.context = s.text(4);
    h.bucket_limits = sqlite::number_list_column_value(s.text(5));
    h.bucket_counts = sqlite::integer_list_column_value(s.text(6));
    h.min = s.real(7);
    h.max = s.real(8);
    h.num = s.integer(9);
    h.sum = s.real(10);
    h.sum_squares = s.real(11);
    return h;
}

// Inserts every row with one prepared statement inside one transaction: all rows or none. Rows of
// runs that `checks` finds replaced are left out, checked inside that transaction, whose write
// lock a deletion needs too.
template <typename Row, typename Bind>
StorageResult<void> insert_rows(Connection& conn, std::string_view sql, std::span<const Row> rows, RunChecks* checks,
                                Bind bind) {
    // The transaction comes before check_runs so the runs are checked and the rows inserted under
    // the same write lock.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return storage_failure(tx.error());
    auto checked = check_runs(rows, checks, [&](const std::string& id) { return run_now(conn, id); });
    if (!checked) return storage_failure(checked.error());
    auto stmt = conn.prepare(sql);
    if (!stmt) return storage_failure(stmt.error());
    for (const Row& row : rows) {
        // Rows of runs that check_runs marked as replaced or deleted are skipped without ending
        // the batch.
        if (dropped_by(checks, row.run_id)) continue;
        bind(*stmt, row);
        if (auto done = stmt->run(); !done) return storage_failure(done.error());
        // Resetting after each run lets the one prepared statement be bound and run again for the
        // next row.
        stmt->reset();
    }
    return tx->commit();
}

// On any failure every row counts as refused: for three rows refused becomes exactly {0, 1, 2},
// whatever it held before, since resize keeps old entries and iota then overwrites them all.
template <typename Row, typename Bind>
StorageResult<void> insert_batch(Connection& conn, std::string_view sql, std::span<const Row> rows, RunChecks* checks,
                                 Bind bind) {
    auto done = insert_rows(conn, sql, rows, checks, bind);
    if (!done && checks != nullptr) {
        checks->refused.resize(rows.size());
        std::iota(checks->refused.begin(), checks->refused.end(), std::size_t{0});
    }
    return done;
}

}  // namespace

StorageResult<void> SqliteStorage::insert_metrics(std::span<const MetricRow> rows, RunChecks* checks) const {
    return pool_->run([&](Connection& conn) {
        // The rows outlive each insert, so their texts need no copy.
        return insert_batch(conn, kInsertMetric, rows, checks, [](Statement& s, const MetricRow& r) {
            // Parameter numbers 1 to 6 follow the column order of kInsertMetric.
            s.bind_borrowed(1, r.run_id).bind(2, r.step).bind(3, r.wall_time);
            s.bind_borrowed(4, r.key).bind_borrowed(5, r.context).bind(6, r.value);
        });
    });
}

StorageResult<std::vector<MetricRow>> SqliteStorage::query_metrics(const MetricQuery& query) const {
    // max_points is unsigned 64-bit; clamping to the int64 maximum keeps the cast from turning a
    // huge value such as 2^63 into a negative limit.
    const auto max_int = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::int64_t limit =
        query.max_points ? static_cast<std::int64_t>(std::min(*query.max_points, max_int)) : kDefaultMaxPoints;
    return pool_->run_long_read(
        [&](Connection& conn) { return sqlite::query_thinned_metrics(conn, *pool_, query, limit, scan_); });
}

StorageResult<std::vector<MetricSeriesCount>> SqliteStorage::list_metric_series(const MetricQuery& query) const {
    return pool_->run_long_read([&](Connection& conn) { return sqlite::count_metric_series(conn, query); });
}

StorageResult<std::optional<std::int64_t>> SqliteStorage::get_max_step(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<std::optional<std::int64_t>> {
        auto max = sqlite::fetch_count(conn, kMaxStep, run_id);
        if (!max) return storage_failure(max.error());
        // A largest step of 0 or below reads as no step, just like a run with no rows.
        if (*max > 0) return *max;
        return std::nullopt;
    });
}

StorageResult<void> SqliteStorage::delete_metrics_for_run(const std::string& run_id) const {
    return execute(kDeleteMetrics, run_id);
}

StorageResult<void> SqliteStorage::insert_histograms(std::span<const HistogramRow> rows, RunChecks* checks) const {
    // The bucket lists are written before the write lock is taken.
    std::vector<std::pair<std::string, std::string>> buckets;
    // buckets[i] holds the JSON texts for rows[i], built outside pool_->run so the connection is
    // held only for the inserts.
    buckets.reserve(rows.size());
    for (const auto& h : rows) {
        buckets.emplace_back(sqlite::json_column_text(h.bucket_limits), sqlite::json_column_text(h.bucket_counts));
    }
    return pool_->run([&](Connection& conn) {
        return insert_batch(conn, kInsertHistogram, rows, checks, [&](Statement& s, const HistogramRow& h) {
            // The row's index comes from its address within rows, which holds because insert_rows
            // passes the elements of this same span by reference.
            const auto& [limits, counts] = buckets[static_cast<std::size_t>(&h - rows.data())];
            // Arguments follow the column order of kInsertHistogram, with the prepared bucket
            // texts in place of the vectors.
            sqlite::bind_all(s, h.run_id, h.step, h.wall_time, h.key, h.context, limits, counts, h.min, h.max, h.num,
                             h.sum, h.sum_squares);
        });
    });
}

StorageResult<std::vector<HistogramRow>> SqliteStorage::query_histograms(
    const std::string& run_id, const std::optional<std::string>& key, const std::optional<std::string>& context) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kQueryHistograms, read_histogram, run_id, key, context);
    });
}

StorageResult<HistogramCount> SqliteStorage::count_histograms(const std::string& run_id,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& context) const {
    return pool_->run([&](Connection& conn) -> StorageResult<HistogramCount> {
        auto counted = sqlite::fetch_first(
            conn, kCountHistograms,
            [](Statement& s) {
                // A negative value, which COUNT and SUM of lengths should not yield, is clamped to
                // 0 before the unsigned cast so it cannot wrap to a huge count.
                const auto count = [&](int i) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s.integer(i), 0)); };
                return HistogramCount{.records = count(0), .buckets = count(1), .text_bytes = count(2)};
            },
            run_id, key, context);
        if (!counted) return storage_failure(counted.error());
        // No row found gives all-zero counts instead of an error.
        return counted->value_or(HistogramCount{});
    });
}

StorageResult<void> SqliteStorage::delete_histograms_for_run(const std::string& run_id) const {
    return execute(kDeleteHistograms, run_id);
}

// Rows of one series are folded first, then written together in one transaction: the same final
// state as one upsert per row, with one commit per batch. Inside the writer's group they join the
// group's fold instead and are written when it commits; the group's transaction, which holds the
// write lock from its start, keeps the runs checked here standing until then.
StorageResult<void> SqliteStorage::upsert_summary(std::span<const SummaryRow> rows, RunChecks* checks) const {
    // An empty batch returns before any group lookup, connection or transaction.
    if (rows.empty()) return {};
    // Checks the runs first and then folds the surviving rows one at a time, so a dropped run's
    // rows never reach the fold.
    auto fold_checked = [&](Connection& conn, sqlite::SummaryFold& fold) -> StorageResult<void> {
        auto checked = check_runs(rows, checks, [&](const std::string& id) { return run_now(conn, id); });
        if (!checked) return checked;
        for (const SummaryRow& row : rows) {
            if (!dropped_by(checks, row.run_id)) fold.add(std::span(&row, 1));
        }
        return {};
    };
    if (auto* group = sqlite::SummaryFold::active(this)) {
        // Without checks no connection is needed: the rows join the group's fold and are written
        // when the group commits.
        if (checks == nullptr || checks->empty()) {
            group->add(rows);
            return {};
        }
        // Checks must read the runs table, so a connection is taken even though the folded rows
        // still wait for the group's commit.
        return pool_->run([&](Connection& conn) { return fold_checked(conn, *group); });
    }
    // Outside any group the batch gets its own transaction, so the checks, the fold and the
    // upserts see one state and commit together.
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        sqlite::SummaryFold folded;
        if (auto done = fold_checked(conn, folded); !done) return done;
        if (auto done = sqlite::upsert_summaries(conn, folded.rows()); !done) return done;
        return tx->commit();
    });
}

// Ids are deduplicated and queried in chunks, so no list of runs is too long for one statement.
StorageResult<std::vector<SummaryRow>> SqliteStorage::get_summary(std::span<const std::string> run_ids) const {
    if (run_ids.empty()) return std::vector<SummaryRow>{};
    // The views point into run_ids, which outlives this call, so the ids are sorted and
    // deduplicated without copying their texts.
    std::vector<std::string_view> ids(run_ids.begin(), run_ids.end());
    std::sort(ids.begin(), ids.end());
    // Deduplicating keeps a repeated id from returning its summary rows twice.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return pool_->run([&](Connection& conn) -> StorageResult<std::vector<SummaryRow>> {
        std::vector<SummaryRow> out;
        // For 1203 ids the chunks hold 500, 500 and 203 ids, each queried with its own IN list.
        for (std::size_t start = 0; start < ids.size(); start += kSummaryChunk) {
            const std::size_t n = std::min(kSummaryChunk, ids.size() - start);
            std::string sql(kSummaryHead);
            for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
            sql += ")";
            // Only full chunks repeat the same SQL text, so only they go through prepare; a
            // shorter last chunk uses prepare_once.
            auto stmt = n == kSummaryChunk ? conn.prepare(sql) : conn.prepare_once(sql);
            if (!stmt) return storage_failure(stmt.error());
            for (std::size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 1), ids[start + i]);
            auto rows = sqlite::read_all(*stmt, sqlite::read_summary_row);
            if (!rows) return storage_failure(rows.error());
            // Rows come out chunk by chunk in sorted id order; inside a chunk they follow whatever
            // order the statement returns, since it has no ORDER BY.
            out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
        }
        return out;
    });
}

StorageResult<std::vector<SummaryRow>> SqliteStorage::get_series_summaries(const std::string& run_id,
                                                                          std::span<const SeriesName> series) const {
    if (series.empty()) return std::vector<SummaryRow>{};
    // Sorting and unique rely on SeriesName's ordering and equality, so a series named twice is
    // looked up once.
    std::vector<SeriesName> names(series.begin(), series.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return pool_->run([&](Connection& conn) -> StorageResult<std::vector<SummaryRow>> {
        auto stmt = conn.prepare(kSeriesSummary);
        if (!stmt) return storage_failure(stmt.error());
        std::vector<SummaryRow> out;
        for (const SeriesName& name : names) {
            // Resetting before binding makes the one prepared statement usable for the next
            // series, including after a step that found no row.
            stmt->reset();
            sqlite::bind_all(*stmt, run_id, name.key, name.context);
            auto more = stmt->step();
            if (!more) return storage_failure(more.error());
            // A series with no summary row is left out silently, so the result may hold fewer rows
            // than names were asked for.
            if (!*more) continue;
            out.push_back(sqlite::read_summary_row(*stmt));
            // An error raised while reading the row's columns is caught here rather than lost.
            if (auto e = stmt->take_error()) return storage_failure(*e);
        }
        return out;
    });
}

StorageResult<bool> SqliteStorage::has_summary(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<bool> {
        auto found = sqlite::fetch_count(conn, kHasSummary, run_id);
        if (!found) return storage_failure(found.error());
        // The EXISTS query returns 0 or 1, so any nonzero value means the run has at least one
        // summary row.
        return *found != 0;
    });
}

}  // namespace vondrik
