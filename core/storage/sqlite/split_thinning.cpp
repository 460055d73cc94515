#include "core/storage/sqlite/split_thinning.hpp"

#include "core/storage/sqlite/series_thinning.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <limits>
#include <mutex>
#include <sqlite3.h>
#include <string>

namespace vondrik::sqlite {

namespace {

// Each series of the run is found with one index seek (a row-value bound would walk instead).
constexpr std::string_view kFirstSeries =
    "SELECT key, context, key LIKE 'system/%' FROM metrics WHERE run_id = ?1 AND key >= ?2 "
    "ORDER BY key, context LIMIT 1";
constexpr std::string_view kNextContext =
    "SELECT key, context, key LIKE 'system/%' FROM metrics WHERE run_id = ?1 AND key = ?2 AND context > ?3 "
    "ORDER BY context LIMIT 1";
constexpr std::string_view kNextKey =
    "SELECT key, context, key LIKE 'system/%' FROM metrics WHERE run_id = ?1 AND key > ?2 "
    "ORDER BY key, context LIMIT 1";
constexpr std::string_view kFirstStep =
    "SELECT step FROM metrics WHERE run_id = ?1 AND key = ?2 AND context = ?3 AND step >= ?4 ORDER BY step ASC LIMIT 1";
constexpr std::string_view kLastStep =
    "SELECT step FROM metrics WHERE run_id = ?1 AND key = ?2 AND context = ?3 ORDER BY step DESC LIMIT 1";
// Equal steps rank by rowid, as in the walk on one connection.
constexpr std::string_view kPieceRowids =
    "SELECT rowid FROM metrics WHERE run_id = ?1 AND key = ?2 AND context = ?3 AND step >= ?4 AND step <= ?5 "
    "ORDER BY step, rowid";

// Changes whenever another connection (of any process) has committed since this one last looked.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

// A commit landing while the walkers begin makes them start over; under a steady stream of
// commits the caller walks on its own instead.
constexpr int kAttempts = 3;

// Pieces per connection: several, so one slow piece does not hold the others up.
constexpr std::int64_t kPiecesPerPart = 8;
constexpr std::int64_t kReserveCap = 1 << 16;
constexpr std::int64_t kMinStep = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxStep = std::numeric_limits<std::int64_t>::max();

// A series and the steps of its candidate points, first to last.
struct Series {
    std::string key;
    std::string context;
    std::int64_t first = 0;
    std::int64_t last = 0;

    __int128 span() const { return static_cast<__int128>(last) - first + 1; }
};

// A step range of one series, walked by one connection.
struct Piece {
    std::size_t series = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<std::int64_t> rowids;
    std::vector<std::int64_t> kept;
    std::vector<MetricRow> rows;
};

StorageResult<std::optional<std::int64_t>> single_step(Connection& conn, std::string_view sql, const std::string& run,
                                                       const Series& s, std::optional<std::int64_t> from) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return storage_failure(stmt.error());
    stmt->bind(1, run).bind(2, s.key).bind(3, s.context);
    if (from) stmt->bind(4, *from);
    auto row = stmt->step();
    if (!row) return storage_failure(row.error());
    if (!*row) return std::nullopt;
    return stmt->integer(0);
}

struct SeriesName {
    std::string key;
    std::string context;
    bool system = false;
};

// The first series the seek finds from `key` (and `context`, for kNextContext).
StorageResult<std::optional<SeriesName>> seek_series(Connection& conn, std::string_view sql, const std::string& run,
                                                     const std::string& key, const std::string* context = nullptr) {
    auto seek = conn.prepare(sql);
    if (!seek) return storage_failure(seek.error());
    seek->bind(1, run).bind(2, key);
    if (context != nullptr) seek->bind(3, *context);
    auto row = seek->step();
    if (!row) return storage_failure(row.error());
    if (!*row) return std::nullopt;
    SeriesName name{seek->text(0), seek->text(1), seek->integer(2) != 0};
    if (auto e = seek->take_error()) return storage_failure(*e);
    return name;
}

// The selected series of the run in index order, each with the step range of its candidates;
// series without candidates are left out.
StorageResult<std::vector<Series>> plan_series(Connection& conn, const MetricQuery& query) {
    const std::string& run = *query.run_id;
    std::vector<Series> out;
    auto name = seek_series(conn, kFirstSeries, run, query.key.value_or(""));
    while (name && *name && (!query.key || (*name)->key == *query.key)) {
        const SeriesName& at = **name;
        if (!query.context || at.context == *query.context) {
            // Points of "system/" keys pass after_step whatever their step.
            std::optional<std::int64_t> from = kMinStep;
            if (query.after_step && !at.system) {
                from = *query.after_step == kMaxStep ? std::nullopt : std::optional(*query.after_step + 1);
            }
            Series s{at.key, at.context, 0, 0};
            if (from) {
                auto first = single_step(conn, kFirstStep, run, s, from);
                if (!first) return storage_failure(first.error());
                if (*first) {
                    auto last = single_step(conn, kLastStep, run, s, std::nullopt);
                    if (!last) return storage_failure(last.error());
                    s.first = **first;
                    s.last = last->value_or(s.first);
                    out.push_back(std::move(s));
                }
            }
        }
        auto next = seek_series(conn, kNextContext, run, at.key, &at.context);
        if (next && !*next) next = seek_series(conn, kNextKey, run, at.key);
        name = std::move(next);
    }
    if (!name) return storage_failure(name.error());
    return out;
}

StorageResult<std::int64_t> data_version(Connection& conn) {
    auto stmt = conn.prepare(kDataVersion);
    if (!stmt) return storage_failure(stmt.error());
    auto row = stmt->step();
    if (!row) return storage_failure(row.error());
    return stmt->integer(0);
}

// The plan, and the data version of the snapshot it was made in.
struct Plan {
    std::vector<Series> series;
    std::int64_t version = 0;
};

StorageResult<Plan> plan_in_snapshot(Connection& conn, const MetricQuery& query) {
    auto snapshot = Transaction::begin_read(conn);
    if (!snapshot) return storage_failure(snapshot.error());
    auto series = plan_series(conn, query);
    if (!series) return storage_failure(series.error());
    auto version = data_version(conn);
    if (!version) return storage_failure(version.error());
    if (auto done = snapshot->commit(); !done) return storage_failure(done.error());
    return Plan{std::move(*series), *version};
}

// Cuts every series into step ranges of about equal span, in series and step order.
std::vector<Piece> cut_pieces(const std::vector<Series>& series, __int128 total_span, std::size_t parts,
                              std::int64_t min_piece_span) {
    const __int128 target = std::max<__int128>(std::max<std::int64_t>(min_piece_span, 1),
                                               total_span / (static_cast<__int128>(parts) * kPiecesPerPart));
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto& s = series[i];
        const __int128 span = s.span();
        const __int128 count = std::max<__int128>(1, (span + target - 1) / target);
        for (__int128 j = 0; j < count; ++j) {
            Piece p;
            p.series = i;
            p.from = static_cast<std::int64_t>(s.first + span * j / count);
            p.to = static_cast<std::int64_t>(s.first + span * (j + 1) / count - 1);
            pieces.push_back(std::move(p));
        }
    }
    return pieces;
}

StorageResult<void> collect_rowids(Connection& conn, const std::string& run, const Series& s, Piece& piece) {
    auto stmt = conn.prepare(kPieceRowids);
    if (!stmt) return storage_failure(stmt.error());
    stmt->bind(1, run).bind(2, s.key).bind(3, s.context).bind(4, piece.from).bind(5, piece.to);
    // Whole-number steps one apart are the common case; the cap keeps sparse steps from reserving
    // for points that are not there.
    const auto span = static_cast<__int128>(piece.to) - piece.from + 1;
    piece.rowids.reserve(static_cast<std::size_t>(std::min<__int128>(span, kReserveCap)));
    for (;;) {
        auto more = stmt->step();
        if (!more) return storage_failure(more.error());
        if (!*more) return {};
        piece.rowids.push_back(sqlite3_column_int64(stmt->raw(), 0));
    }
}

// Maps the kept ranks of every series onto the pieces holding them.
void choose_kept(const std::vector<Series>& series, std::vector<Piece>& pieces, std::int64_t limit) {
    std::size_t begin = 0;
    for (std::size_t s = 0; s < series.size(); ++s) {
        std::size_t end = begin;
        std::int64_t n = 0;
        while (end < pieces.size() && pieces[end].series == s) n += static_cast<std::int64_t>(pieces[end++].rowids.size());
        std::size_t at = begin;
        std::int64_t before = 0;  // points of the series in pieces before `at`
        kept_ranks(n, limit, [&](std::int64_t rank) {
            while (rank > before + static_cast<std::int64_t>(pieces[at].rowids.size())) {
                before += static_cast<std::int64_t>(pieces[at++].rowids.size());
            }
            pieces[at].kept.push_back(pieces[at].rowids[static_cast<std::size_t>(rank - before - 1)]);
        });
        begin = end;
    }
}

// What the connections share while they walk.
class SplitWalk {
public:
    SplitWalk(const std::string& run, const std::vector<Series>& series, std::vector<Piece>& pieces,
              std::int64_t limit, std::size_t parts)
        : run_(run), series_(series), pieces_(pieces), limit_(limit), phase_(static_cast<std::ptrdiff_t>(parts), Chooser{this}) {}

    // One connection's share: rowids of pieces until none is left, then (once every connection is
    // done with that) the kept points of pieces until none is left.
    void operator()(std::size_t, Connection& conn) {
        work(next_walk_, [&](Piece& p) { return collect_rowids(conn, run_, series_[p.series], p); });
        phase_.arrive_and_wait();
        work(next_read_, [&](Piece& p) { return read_points(conn, p.kept, p.rows); });
    }

    std::optional<StorageError> failure() const { return failure_; }

private:
    struct Chooser {
        SplitWalk* walk;
        void operator()() noexcept {
            if (walk->failed_) return;
            try {
                choose_kept(walk->series_, walk->pieces_, walk->limit_);
            } catch (const std::exception& e) {
                walk->fail(StorageError::database(e.what()));
            }
        }
    };

    // Failures are recorded, never thrown: every connection must reach the phase barrier.
    template <typename Step>
    void work(std::atomic<std::size_t>& next, Step step) {
        for (std::size_t i = next++; i < pieces_.size() && !failed_; i = next++) {
            try {
                if (auto done = step(pieces_[i]); !done) fail(done.error());
            } catch (const std::exception& e) {
                fail(StorageError::database(e.what()));
            }
        }
    }

    void fail(StorageError error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(error);
        failed_ = true;
    }

    const std::string& run_;
    const std::vector<Series>& series_;
    std::vector<Piece>& pieces_;
    std::int64_t limit_;
    std::atomic<std::size_t> next_walk_{0};
    std::atomic<std::size_t> next_read_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::optional<StorageError> failure_;
    std::barrier<Chooser> phase_;
};

__int128 total_span(const std::vector<Series>& series) {
    __int128 total = 0;
    for (const auto& s : series) total += s.span();
    return total;
}

}  // namespace

std::optional<StorageResult<std::vector<MetricRow>>> thin_split(Connection& conn, const ConnectionPool& pool,
                                                                const MetricQuery& query, std::int64_t limit,
                                                                const ScanTuning& tuning) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto plan = plan_in_snapshot(conn, query);
        if (!plan) return storage_failure(plan.error());
        const __int128 span = total_span(plan->series);
        if (span < tuning.split_from) return std::nullopt;
        // The caller walks a part too, on its own connection.
        const std::size_t parts = std::min(tuning.max_parts, pool.idle_workers() + 1);
        if (parts < 2) return std::nullopt;

        std::vector<Piece> pieces = cut_pieces(plan->series, span, parts, tuning.min_piece_span);
        const std::size_t used = std::min(parts, pieces.size());
        if (used < 2) return std::nullopt;
        SplitWalk walk(*query.run_id, plan->series, pieces, limit, used);
        // Nothing committed between the plan's snapshot and the caller's new one, which begins
        // after every other walker's: so all of them read the plan's snapshot.
        auto unchanged = [&] {
            auto now = data_version(conn);
            return now && *now == plan->version;
        };
        auto ran = pool.run_in_read_transactions(conn, used, walk, unchanged);
        if (!ran) return storage_failure(ran.error());
        if (!*ran) continue;
        if (auto failure = walk.failure()) return storage_failure(*failure);

        std::vector<MetricRow> rows;
        std::size_t kept = 0;
        for (const auto& p : pieces) kept += p.rows.size();
        rows.reserve(kept);
        for (auto& p : pieces) std::move(p.rows.begin(), p.rows.end(), std::back_inserter(rows));
        order_by_step(rows);
        return rows;
    }
    return std::nullopt;
}

}  // namespace vondrik::sqlite
