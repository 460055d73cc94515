/*
 * Turns run_summary rows into SummaryRow values, folds rows of the same run, key and context in
 * memory, and writes rows back with one upsert each. The fold keeps rows in a vector and positions
 * in a map keyed by the series. The upsert's ON CONFLICT clause redoes the same merge against the
 * row as stored. Each thread has one slot naming the active fold and the storage it belongs to:
 * ActiveSummaryFold fills the slot while it lives, and active() answers from it.
 */
#include "core/storage/sqlite/summary_fold.hpp"

#include "core/domain/summary_merge.hpp"
#include "core/storage/sqlite/operation_support.hpp"

#include <string_view>

namespace vondrik::sqlite {

// Reads ten columns by position. A value of the wrong type yields a default and leaves the failure
// for the statement's take_error, so the caller checks once per row.
SummaryRow read_summary_row(Statement& s) {
    return SummaryRow{s.text(0),          s.text(1),          s.text(2),
                      s.optional_real(3), s.optional_real(4), s.optional_integer(5),
                      s.optional_real(6), s.optional_real(7), s.optional_real(8),
                      s.optional_text(9)};
}

namespace {

// merge_summary in SQL, on the row as it stands, so that a row another process moved since the
// caller read it is never moved back. d is the direction that holds: the stored one, else the
// row's.
#define VONDRIK_SUMMARY_D "COALESCE(run_summary.direction, excluded.direction)"
// The incoming best wins when nothing is stored yet, or when it is strictly better; any direction
// other than 'max' counts as lower-is-better. With 'max', a stored 0.8 gives way to 0.9 but stays
// against 0.7 or 0.8. A NULL incoming best compares as NULL, so the stored one stays.
#define VONDRIK_SUMMARY_TAKE_BEST                                                                          \
    "(run_summary.best_step IS NULL OR CASE " VONDRIK_SUMMARY_D                                            \
    " WHEN 'max' THEN excluded.best > run_summary.best ELSE excluded.best < run_summary.best END)"
// last and user_val take the incoming value unless it is NULL, and direction keeps the stored one.
// With no direction anywhere, best and best_step act like last. min_val and max_val keep the
// extremes: a stored min of 2 and an incoming 1 give 1.
constexpr std::string_view kUpsertSummary =
    "INSERT INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val, user_val, direction) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, key, context) DO UPDATE SET "
    "last = COALESCE(excluded.last, run_summary.last), "
    "user_val = COALESCE(excluded.user_val, run_summary.user_val), "
    "direction = " VONDRIK_SUMMARY_D ", "
    "best = CASE WHEN " VONDRIK_SUMMARY_D " IS NULL THEN COALESCE(excluded.best, run_summary.best) "
    "WHEN " VONDRIK_SUMMARY_TAKE_BEST " THEN excluded.best ELSE run_summary.best END, "
    "best_step = CASE WHEN " VONDRIK_SUMMARY_D " IS NULL THEN COALESCE(excluded.best_step, run_summary.best_step) "
    "WHEN " VONDRIK_SUMMARY_TAKE_BEST " THEN excluded.best_step ELSE run_summary.best_step END, "
    "min_val = CASE WHEN excluded.min_val < run_summary.min_val OR run_summary.min_val IS NULL OR "
    "(" VONDRIK_SUMMARY_D " IS NULL AND excluded.min_val IS NOT NULL) THEN excluded.min_val ELSE run_summary.min_val END, "
    "max_val = CASE WHEN excluded.max_val > run_summary.max_val OR run_summary.max_val IS NULL OR "
    "(" VONDRIK_SUMMARY_D " IS NULL AND excluded.max_val IS NOT NULL) THEN excluded.max_val ELSE run_summary.max_val END";
#undef VONDRIK_SUMMARY_TAKE_BEST
#undef VONDRIK_SUMMARY_D

// The storage is compared by address only. In the empty default, active() gives null for every
// storage.
struct Active {
    const void* storage = nullptr;
    SummaryFold* fold = nullptr;
};

// One slot per thread, so a fold set on the writer's thread is never seen by calls on other
// threads.
thread_local Active t_active;

}  // namespace

// Looks up each row by views into it, which std::less<> allows without building strings. A row
// that is already present, even earlier in the same span, is merged in place. A new row records
// its index before push_back, so rows_ keeps the order of first appearance.
void SummaryFold::add(std::span<const SummaryRow> rows) {
    for (const SummaryRow& row : rows) {
        const auto id = std::tuple<std::string_view, std::string_view, std::string_view>(row.run_id, row.key, row.context);
        if (auto it = index_.find(id); it != index_.end()) {
            merge_summary(rows_[it->second], row);
            continue;
        }
        // The key owns copies of the strings. Views into rows_ would dangle when the vector grows.
        index_.emplace(std::tuple<std::string, std::string, std::string>(row.run_id, row.key, row.context), rows_.size());
        rows_.push_back(row);
    }
}

// Both are cleared together because index_ holds positions into rows_.
void SummaryFold::clear() {
    rows_.clear();
    index_.clear();
}

SummaryFold* SummaryFold::active(const void* storage) {
    return t_active.storage == storage ? t_active.fold : nullptr;
}

// Overwrites whatever the slot held. The destructor empties it unconditionally, so nested guards
// do not restore the outer one.
ActiveSummaryFold::ActiveSummaryFold(const void* storage, SummaryFold& fold) { t_active = Active{storage, &fold}; }

ActiveSummaryFold::~ActiveSummaryFold() { t_active = Active{}; }

StorageResult<void> upsert_summaries(Connection& conn, std::span<const SummaryRow> rows) {
    // An empty span succeeds without preparing anything.
    if (rows.empty()) return {};
    // Found once for every row: the statement is long, and each lookup copies and hashes it.
    auto stmt = conn.prepare(kUpsertSummary);
    if (!stmt) return storage_failure(stmt.error());
    for (const auto& r : rows) {
        bind_all(*stmt, r.run_id, r.key, r.context, r.last, r.best, r.best_step, r.min_val, r.max_val, r.user_val,
                 r.direction);
        // The first failure returns at once, and rows upserted before it stay in the caller's
        // transaction.
        if (auto done = stmt->run(); !done) return storage_failure(done.error());
        // Clears the finished step and its bindings so the next row binds on a fresh statement.
        stmt->reset();
    }
    return {};
}

}  // namespace vondrik::sqlite
