#include "core/storage/sqlite/summary_fold.hpp"

#include "core/storage/sqlite/operation_support.hpp"

#include <string_view>

namespace vondrik::sqlite {

SummaryRow read_summary_row(Statement& s) {
    return SummaryRow{s.text(0),          s.text(1),          s.text(2),
                      s.optional_real(3), s.optional_real(4), s.optional_integer(5),
                      s.optional_real(6), s.optional_real(7), s.optional_real(8)};
}

namespace {

constexpr std::string_view kUpsertSummary =
    "INSERT INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val, user_val) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, key, context) DO UPDATE SET "
    "last = COALESCE(excluded.last, run_summary.last), best = COALESCE(excluded.best, run_summary.best), "
    "best_step = COALESCE(excluded.best_step, run_summary.best_step), "
    "min_val = COALESCE(excluded.min_val, run_summary.min_val), "
    "max_val = COALESCE(excluded.max_val, run_summary.max_val), "
    "user_val = COALESCE(excluded.user_val, run_summary.user_val)";

struct Active {
    const void* storage = nullptr;
    SummaryFold* fold = nullptr;
};

thread_local Active t_active;

void merge_into(SummaryRow& into, const SummaryRow& row) {
    auto take = [](auto& slot, const auto& value) {
        if (value) slot = value;
    };
    take(into.last, row.last);
    take(into.best, row.best);
    take(into.best_step, row.best_step);
    take(into.min_val, row.min_val);
    take(into.max_val, row.max_val);
    take(into.user_val, row.user_val);
}

}  // namespace

void SummaryFold::add(std::span<const SummaryRow> rows) {
    for (const SummaryRow& row : rows) {
        const auto id = std::tuple<std::string_view, std::string_view, std::string_view>(row.run_id, row.key, row.context);
        if (auto it = index_.find(id); it != index_.end()) {
            merge_into(rows_[it->second], row);
            continue;
        }
        index_.emplace(std::tuple<std::string, std::string, std::string>(row.run_id, row.key, row.context), rows_.size());
        rows_.push_back(row);
    }
}

void SummaryFold::clear() {
    rows_.clear();
    index_.clear();
}

SummaryFold* SummaryFold::active(const void* storage) {
    return t_active.storage == storage ? t_active.fold : nullptr;
}

ActiveSummaryFold::ActiveSummaryFold(const void* storage, SummaryFold& fold) { t_active = Active{storage, &fold}; }

ActiveSummaryFold::~ActiveSummaryFold() { t_active = Active{}; }

StorageResult<void> upsert_summaries(Connection& conn, std::span<const SummaryRow> rows) {
    for (const auto& r : rows) {
        auto done = execute(conn, kUpsertSummary, r.run_id, r.key, r.context, r.last, r.best, r.best_step, r.min_val,
                            r.max_val, r.user_val);
        if (!done) return storage_failure(done.error());
    }
    return {};
}

}  // namespace vondrik::sqlite
