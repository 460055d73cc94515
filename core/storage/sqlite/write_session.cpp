// The ingestion writer's session: its calls run on its own thread and connection, and a group
// of them is one write transaction that they join without a savepoint each: a call that fails
// ends the group, and the writer stores its batches again one by one. The group's summary
// upserts are folded per series and written once, when it commits.

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/summary_fold.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <sqlite3.h>

#include <optional>

namespace vondrik {

namespace {

class SqliteWriteSession final : public WriteSession {
public:
    SqliteWriteSession(const SqliteStorage& storage, std::unique_ptr<sqlite::ThreadConnection> held)
        : storage_(storage), held_(std::move(held)) {}

    StorageResult<bool> begin_group() override {
        if (held_->settings().in_memory) return false;
        end_group();
        // Temporary pages (a statement's journal) stay in memory, not in a temporary file
        // written for every small batch.
        if (!temp_in_memory_) {
            if (auto set = held_->connection().execute("PRAGMA temp_store = MEMORY"); !set)
                return storage_failure(set.error());
            temp_in_memory_ = true;
        }
        auto tx = sqlite::Transaction::begin(held_->connection());
        if (!tx) return storage_failure(tx.error());
        group_.emplace(std::move(*tx));
        held_->connection().set_writes_join_transaction(true);
        folding_.emplace(&storage_, summaries_);
        return true;
    }

    bool group_intact() const override {
        return group_ && sqlite3_get_autocommit(held_->connection().handle()) == 0;
    }

    StorageResult<void> commit_group() override {
        if (!group_) return {};
        folding_.reset();
        auto done = sqlite::upsert_summaries(held_->connection(), summaries_.rows());
        if (done) done = group_->commit();
        end_group();
        return done;
    }

    void rollback_group() override { end_group(); }

private:
    void end_group() {
        folding_.reset();
        summaries_.clear();
        held_->connection().set_writes_join_transaction(false);
        group_.reset();
    }

    const SqliteStorage& storage_;
    std::unique_ptr<sqlite::ThreadConnection> held_;
    bool temp_in_memory_ = false;
    sqlite::SummaryFold summaries_;
    std::optional<sqlite::ActiveSummaryFold> folding_;  // while a group is open
    std::optional<sqlite::Transaction> group_;  // declared last: ends before the connection
};

}  // namespace

StorageResult<std::unique_ptr<WriteSession>> SqliteStorage::open_write_session() const {
    auto held = pool_->hold_for_this_thread();
    if (!held) return storage_failure(held.error());
    return std::make_unique<SqliteWriteSession>(*this, std::move(*held));
}

}  // namespace vondrik
