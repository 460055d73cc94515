// The ingestion writer's session: its calls run on its own thread and connection, and a group
// of them is one write transaction whose operations nest as savepoints.

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <sqlite3.h>

#include <optional>

namespace vondrik {

namespace {

class SqliteWriteSession final : public WriteSession {
public:
    explicit SqliteWriteSession(std::unique_ptr<sqlite::ThreadConnection> held) : held_(std::move(held)) {}

    StorageResult<bool> begin_group() override {
        if (held_->settings().in_memory) return false;
        group_.reset();
        auto tx = sqlite::Transaction::begin(held_->connection());
        if (!tx) return storage_failure(tx.error());
        group_.emplace(std::move(*tx));
        return true;
    }

    bool group_intact() const override {
        return group_ && sqlite3_get_autocommit(held_->connection().handle()) == 0;
    }

    StorageResult<void> commit_group() override {
        if (!group_) return {};
        auto done = group_->commit();
        group_.reset();
        return done;
    }

    void rollback_group() override { group_.reset(); }

private:
    std::unique_ptr<sqlite::ThreadConnection> held_;
    std::optional<sqlite::Transaction> group_;  // declared last: ends before the connection
};

}  // namespace

StorageResult<std::unique_ptr<WriteSession>> SqliteStorage::open_write_session() const {
    auto held = pool_->hold_for_this_thread();
    if (!held) return storage_failure(held.error());
    return std::make_unique<SqliteWriteSession>(std::move(*held));
}

}  // namespace vondrik
