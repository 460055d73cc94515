#pragma once

// Summary rows folded per series before they are written: a later row of a series wins member by
// member and an absent member keeps the earlier value, as one upsert per row would leave it. The
// writer's session folds a whole group's summaries this way, so each series costs one upsert per
// group however many batches touched it.

#include "core/domain/records.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/statement.hpp"

#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vondrik::sqlite {

// A run_summary row selected as run_id, key, context, last, best, best_step, min_val, max_val,
// user_val.
SummaryRow read_summary_row(Statement& s);

class SummaryFold {
public:
    void add(std::span<const SummaryRow> rows);
    // One row per series, in order of first appearance.
    const std::vector<SummaryRow>& rows() const { return rows_; }
    bool empty() const { return rows_.empty(); }
    void clear();

    // The fold of the write session that groups this thread's calls to `storage`, while its
    // group is open; null otherwise.
    static SummaryFold* active(const void* storage);

private:
    std::vector<SummaryRow> rows_;
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t, std::less<>> index_;
};

// Marks `fold` as the active one of this thread for `storage` while it lives.
class ActiveSummaryFold {
public:
    ActiveSummaryFold(const void* storage, SummaryFold& fold);
    ~ActiveSummaryFold();
    ActiveSummaryFold(const ActiveSummaryFold&) = delete;
    ActiveSummaryFold& operator=(const ActiveSummaryFold&) = delete;
};

// Upserts every row, one statement each, on the caller's connection and inside its transaction.
StorageResult<void> upsert_summaries(Connection& conn, std::span<const SummaryRow> rows);

}  // namespace vondrik::sqlite
