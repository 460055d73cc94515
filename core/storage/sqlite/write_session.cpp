// The ingestion writer's session: its calls run on its own thread and connection, and a group
// of them is one write transaction that they join without a savepoint each: a call that fails
// ends the group, and the writer stores its batches again one by one. The group's summary
// upserts are folded per series and written once, when it commits.

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/summary_fold.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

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

    void stop_lock_waits_when(std::function<bool()> given_up) override {
        given_up_ = std::move(given_up);
        sqlite3_busy_handler(held_->connection().handle(), &SqliteWriteSession::wait_for_lock, this);
    }

private:
    // The busy wait, in short steps that ask whether the writer was given up: a release or a
    // shutdown past its limit need not wait out the whole busy time-out.
    static int wait_for_lock(void* self, int tries) {
        auto* session = static_cast<SqliteWriteSession*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0) session->lock_wait_began_ = now;
        if (session->given_up_ && session->given_up_()) return 0;
        const auto waited = now - session->lock_wait_began_;
        const std::chrono::steady_clock::duration limit = sqlite::busy_timeout();
        if (waited >= limit) return 0;
        const std::chrono::steady_clock::duration step =
            tries < 10 ? std::chrono::milliseconds(2) : std::chrono::milliseconds(20);
        std::this_thread::sleep_for(std::min(step, limit - waited));
        // Asked again: a lock let go meanwhile must not take a batch the release already counted.
        return session->given_up_ && session->given_up_() ? 0 : 1;
    }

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
    std::function<bool()> given_up_;
    std::chrono::steady_clock::time_point lock_wait_began_;
    std::optional<sqlite::Transaction> group_;  // declared last: ends before the connection
};

}  // namespace

StorageResult<std::unique_ptr<WriteSession>> SqliteStorage::open_write_session() const {
    auto held = pool_->hold_for_this_thread();
    if (!held) return storage_failure(held.error());
    return std::make_unique<SqliteWriteSession>(*this, std::move(*held));
}

}  // namespace vondrik
