/*
 * Answers metric point queries and series listings from the metrics table. For thinned points, a
 * query over all runs uses one SQL text per filter combination that ranks and thins inside the
 * database. With a run, thin_split is tried first; otherwise the run's series are walked in index
 * order within one read snapshot, kept_ranks chooses the rowids, read_points fetches them and the
 * rows are ordered by step. Series listings use GROUP BY across runs, or for one run seek series
 * one after another and count each only up to a cap. filters_of picks the SQL text and
 * bind_filters binds the same-numbered parameters, so the two must agree.
 */
#include "core/storage/sqlite/metric_query.hpp"

#include "core/storage/sqlite/operation_support.hpp"
#include "core/storage/sqlite/series_thinning.hpp"
#include "core/storage/sqlite/split_thinning.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <sqlite3.h>

namespace vondrik::sqlite {

namespace {

// For kFilterRun | kFilterContext (5) this gives "run_id = ?1 AND context = ?3"; with no filter it
// gives "1", which every row matches.
std::string where_clause(unsigned filters) {
    std::string where;
    auto add = [&](const char* clause) {
        if (!where.empty()) where += " AND ";
        where += clause;
    };
    if (filters & kFilterRun) add("run_id = ?1");
    if (filters & kFilterKey) add("key = ?2");
    if (filters & kFilterContext) add("context = ?3");
    // Keys under system/ pass whatever their step, so after_step leaves them all in.
    if (filters & kFilterAfterStep) add("(step > ?4 OR key LIKE 'system/%')");
    if (where.empty()) where.push_back('1');
    return where;
}

// The ranking reads only index columns (and the rowid); the other columns are fetched for the
// kept points alone.
std::string build_thinning(unsigned filters) {
    // For total = 10 and ?5 = 3 the stride is (10 + 3 - 1) / 3 = 4, keeping ranks 1, 5, 9 and the
    // last, 10. With ?5 = 0 the division gives NULL in SQLite, so only rn = total, the last point,
    // passes.
    return "SELECT m.run_id, m.step, m.wall_time, m.key, m.context, m.value FROM ("
           "SELECT rowid AS rid, ROW_NUMBER() OVER (PARTITION BY key, context ORDER BY step ASC) AS rn, "
           "COUNT(*) OVER (PARTITION BY key, context) AS total FROM metrics WHERE " +
           where_clause(filters) +
           ") AS t JOIN metrics AS m ON m.rowid = t.rid "
           "WHERE t.total <= ?5 OR t.rn = t.total OR (t.rn - 1) % ((t.total + ?5 - 1) / ?5) = 0 "
           "ORDER BY m.step ASC";
}

// Within one run the index (run_id, key, context, step) hands out every series in step order,
// so ranks are counted while walking it. Equal steps rank by rowid, the index's own order, which
// the walk split across connections follows too.
std::string build_series_scan(unsigned filters) {
    // Ordering by key and context first makes the rows of each series consecutive, which is what
    // lets the walk in query_thinned_metrics detect series ends.
    return "SELECT rowid, key, context FROM metrics WHERE " + where_clause(filters) +
           " ORDER BY key, context, step, rowid";
}

std::string build_series_count(unsigned filters) {
    // Grouping by series gives each one's full point count.
    return "SELECT key, context, COUNT(*) FROM metrics WHERE " + where_clause(filters) +
           " GROUP BY key, context ORDER BY key, context";
}

unsigned filters_of(const MetricQuery& query) {
    unsigned filters = 0;
    if (query.run_id) filters |= kFilterRun;
    if (query.key) filters |= kFilterKey;
    if (query.context) filters |= kFilterContext;
    if (query.after_step) filters |= kFilterAfterStep;
    return filters;
}

// Only the parameters present are bound; the text chosen by filters_of for the same query refers
// to no others.
void bind_filters(Statement& stmt, const MetricQuery& query) {
    if (query.run_id) stmt.bind(1, *query.run_id);
    if (query.key) stmt.bind(2, *query.key);
    if (query.context) stmt.bind(3, *query.context);
    if (query.after_step) stmt.bind(4, *query.after_step);
}

MetricRow read_metric(Statement& s) {
    // Column order follows the outer SELECT of build_thinning.
    return MetricRow{s.text(0), s.integer(1), s.real(2), s.text(3), s.text(4), s.real(5)};
}

}  // namespace

const std::string& metric_query_sql(unsigned filters) {
    // Built once on first use, indexed by the four filter bits.
    static const std::array<std::string, 16> texts = [] {
        std::array<std::string, 16> out;
        for (unsigned i = 0; i < out.size(); ++i) out[i] = build_thinning(i);
        return out;
    }();
    // Masking to the low four bits keeps any filters value inside the 16 texts.
    return texts[filters & 15u];
}

StorageResult<std::vector<MetricRow>> query_thinned_metrics(Connection& conn, const ConnectionPool& pool,
                                                            const MetricQuery& query, std::int64_t limit,
                                                            const ScanTuning& tuning) {
    const unsigned filters = filters_of(query);

    if (!query.run_id) {
        auto stmt = conn.prepare(metric_query_sql(filters));
        if (!stmt) return storage_failure(stmt.error());
        bind_filters(*stmt, query);
        // ?5 is the limit read by the thinning conditions.
        stmt->bind(5, limit);
        return read_all(*stmt, read_metric);
    }

    // When thin_split gives an answer it is returned as is; otherwise the single-connection walk
    // below runs.
    if (auto split = thin_split(conn, pool, query, limit, tuning)) return std::move(*split);

    // Indexed by filters unmasked, which holds because filters_of sets only the four bits.
    static const std::array<std::string, 16> scans = [] {
        std::array<std::string, 16> out;
        for (unsigned i = 0; i < out.size(); ++i) out[i] = build_series_scan(i);
        return out;
    }();

    // One snapshot for the walk and the lookups, and one lock round trip instead of one per point.
    auto snapshot = Transaction::begin_read(conn);
    if (!snapshot) return storage_failure(snapshot.error());

    // Walk the series in index order, keeping the rowids of the current series until its end
    // tells its length.
    std::vector<std::int64_t> kept;
    {
        auto scan = conn.prepare(scans[filters]);
        if (!scan) return storage_failure(scan.error());
        bind_filters(*scan, query);
        std::vector<std::int64_t> current;
        std::string key, context;
        // kept_ranks reports 1-based ranks within the current series: 10 points with limit 3 keep
        // ranks 1, 5, 9 and 10, mapped back to their rowids.
        auto flush = [&] {
            kept_ranks(static_cast<std::int64_t>(current.size()), limit,
                       [&](std::int64_t rank) { kept.push_back(current[static_cast<std::size_t>(rank - 1)]); });
            current.clear();
        };
        sqlite3_stmt* raw = nullptr;
        for (;;) {
            auto more = scan->step();
            if (!more) return storage_failure(more.error());
            if (!*more) break;
            // The raw handle is read once, after the first row, and then used for direct column
            // access.
            if (raw == nullptr) raw = scan->raw();
            // These pointers stay valid only until the next step, so key and context are copied
            // into strings whenever a new series begins.
            const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            const auto kn = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
            const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
            const auto cn = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
            // An empty current forces the first row to start a series; otherwise sizes are
            // compared before memcmp so differing lengths never read past either text.
            const bool same = !current.empty() && key.size() == kn && context.size() == cn &&
                              std::memcmp(key.data(), k, kn) == 0 && std::memcmp(context.data(), c, cn) == 0;
            if (!same) {
                if (!current.empty()) flush();
                // A NULL column gives a null pointer and zero bytes, stored as an empty string.
                key.assign(k ? k : "", kn);
                context.assign(c ? c : "", cn);
            }
            current.push_back(sqlite3_column_int64(raw, 0));
        }
        // The last series has no following row to end it, so it is flushed after the loop.
        if (!current.empty()) flush();
    }

    std::vector<MetricRow> rows;
    rows.reserve(kept.size());
    // The kept rowids are read inside the same snapshot, so each still names the row that was
    // ranked.
    if (auto read = read_points(conn, kept, rows); !read) return storage_failure(read.error());
    if (auto done = snapshot->commit(); !done) return storage_failure(done.error());
    // kept is in series order, not step order, so the rows are reordered to match the step
    // ordering the thinning query gives.
    order_by_step(rows);
    return rows;
}

StorageResult<std::vector<MetricSeriesCount>> count_metric_series(Connection& conn, const MetricQuery& query) {
    // Counting stops past what thinning to max_points would read.
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // max_points = 0 gives a cap of 1; no max_points, or one too large for int64, gives -1, which
    // as a SQLite LIMIT means no bound.
    const std::int64_t cap = query.max_points && *query.max_points < kMost
                                 ? static_cast<std::int64_t>(*query.max_points) + 1
                                 : -1;
    const unsigned filters = filters_of(query);
    if (!query.run_id) {
        static const std::array<std::string, 16> texts = [] {
            std::array<std::string, 16> out;
            for (unsigned i = 0; i < out.size(); ++i) out[i] = build_series_count(i);
            return out;
        }();
        auto stmt = conn.prepare(texts[filters]);
        if (!stmt) return storage_failure(stmt.error());
        bind_filters(*stmt, query);
        auto all = read_all(*stmt, [](Statement& s) {
            return MetricSeriesCount{s.text(0), s.text(1), static_cast<std::uint64_t>(s.integer(2))};
        });
        // Across runs the count is exact from GROUP BY and is only clamped to the cap afterwards.
        if (all && cap > 0)
            for (auto& series : *all) series.points = std::min(series.points, static_cast<std::uint64_t>(cap));
        return all;
    }

    // A run's series are found by seeking the index from one to the next, and each is counted
    // only up to the cap: a run of a few long series is not walked point by point.
    static const std::string first_any =
        "SELECT key, context FROM metrics WHERE run_id = ?1 ORDER BY key, context LIMIT 1";
    static const std::string first_of_key =
        "SELECT key, context FROM metrics WHERE run_id = ?1 AND key = ?2 ORDER BY context LIMIT 1";
    static const std::string next_of_key =
        "SELECT key, context FROM metrics WHERE run_id = ?1 AND key = ?2 AND context > ?3 ORDER BY context LIMIT 1";
    static const std::string next_key =
        "SELECT key, context FROM metrics WHERE run_id = ?1 AND key > ?2 ORDER BY key, context LIMIT 1";
    static const std::array<std::string, 2> count_texts = [] {
        std::array<std::string, 2> out;
        for (unsigned i = 0; i < out.size(); ++i)
            out[i] = "SELECT COUNT(*) FROM (SELECT 1 FROM metrics WHERE " +
                     where_clause(kFilterRun | kFilterKey | kFilterContext | (i ? unsigned{kFilterAfterStep} : 0u)) +
                     " LIMIT ?5)";
        return out;
    }();
    // Text 1 adds the after_step condition and so needs parameter 4 as well.
    auto count = conn.prepare(count_texts[query.after_step ? 1 : 0]);
    if (!count) return storage_failure(count.error());
    auto snapshot = Transaction::begin_read(conn);
    if (!snapshot) return storage_failure(snapshot.error());

    // The first series of the run (or of the key), else the one after `after`; nullopt at the end.
    auto seek = [&](const std::string& sql, std::optional<std::string_view> key,
                    std::optional<std::string_view> context) -> StorageResult<std::optional<MetricSeriesCount>> {
        auto stmt = conn.prepare(sql);
        if (!stmt) return storage_failure(stmt.error());
        stmt->bind(1, *query.run_id);
        if (key) stmt->bind(2, *key);
        if (context) stmt->bind(3, *context);
        auto found = stmt->step();
        if (!found) return storage_failure(found.error());
        if (!*found) return std::nullopt;
        return MetricSeriesCount{stmt->text(0), stmt->text(1), 0};
    };
    std::vector<MetricSeriesCount> out;
    // With a key filter the walk starts at that key's first context and never moves to another
    // key.
    auto at = query.key ? seek(first_of_key, *query.key, std::nullopt) : seek(first_any, std::nullopt, std::nullopt);
    while (at && *at) {
        MetricSeriesCount series = std::move(**at);
        // A series whose context does not match is not counted, so its points stay 0 and it is
        // removed at the end.
        if (!query.context || series.context == *query.context) {
            // All parameters are bound again for each series, and ?5 = cap stops the inner select
            // after cap rows.
            count->bind(1, *query.run_id).bind(2, series.key).bind(3, series.context).bind(5, cap);
            if (query.after_step) count->bind(4, *query.after_step);
            auto counted = count->step();
            if (!counted) return storage_failure(counted.error());
            series.points = static_cast<std::uint64_t>(count->integer(0));
            count->reset();
        }
        // The next context of the same key is tried first; only when the key has none left, and no
        // key filter is set, does the walk move to the next key.
        at = seek(next_of_key, series.key, series.context);
        if (at && !*at && !query.key) at = seek(next_key, series.key, std::nullopt);
        // Series left out or with no point after after_step are kept as points to seek from.
        out.push_back(std::move(series));
    }
    // The loop also ends on a seek error, which is reported here instead of a partial list.
    if (!at) return storage_failure(at.error());
    if (auto done = snapshot->commit(); !done) return storage_failure(done.error());
    // Removes series that were filtered out or had no point after after_step.
    std::erase_if(out, [](const MetricSeriesCount& s) { return s.points == 0; });
    return out;
}

}  // namespace vondrik::sqlite
