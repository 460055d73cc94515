#pragma once

// One open SQLite connection with the settings every connection of the backend uses (WAL,
// synchronous NORMAL, foreign keys, 5 s busy time-out) and its own cache of prepared statements.
// A connection is used by one thread at a time: the pool worker that owns it.

#include "core/storage/sqlite/database_url.hpp"
#include "core/storage/sqlite/open_files.hpp"
#include "core/storage/sqlite/statement.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vondrik::sqlite {

// How long a statement waits for another connection's lock before it fails busy, for the
// connections opened from now on (5 s unless changed); returns the time before. Tests shorten it
// so that a lock held past it takes them no longer.
std::chrono::milliseconds set_busy_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds busy_timeout();

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // What a connection is opened for: lookups and writes read through its own page cache; long
    // reads keep a map of the file across reads (see the pragmas in connection.cpp).
    enum class Use { Lookups, LongReads };

    static StorageResult<std::unique_ptr<Connection>> open(const ConnectionSettings& settings,
                                                           Use use = Use::Lookups);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement kept prepared on this connection for its whole life; the text is the key.
    StorageResult<Statement> prepare(std::string_view sql);
    // A statement for one use (texts built from a variable number of placeholders).
    StorageResult<Statement> prepare_once(std::string_view sql);
    // Executes one statement that takes no parameters; its rows are dropped.
    StorageResult<void> execute(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // A cheap round trip through the engine; false when the connection is unusable.
    bool ping();

    Clock::time_point opened_at() const { return opened_at_; }
    Use use() const { return use_; }
    sqlite3* handle() const { return db_; }

    // While set, a write transaction begun inside an open one joins it without a savepoint, and
    // one that fails ends the open transaction: the ingestion writer's group, which stores its
    // batches again one by one then. A savepoint per call would cost more than the rare retry.
    void set_writes_join_transaction(bool join) { writes_join_transaction_ = join; }
    bool writes_join_transaction() const { return writes_join_transaction_; }

private:
    Connection(OpenedDatabase opened, Use use)
        : db_(opened.db), claim_(std::move(opened.claim)), opened_at_(Clock::now()), use_(use) {}

    sqlite3* db_;
    FileClaim claim_;  // released after the handle is closed
    Clock::time_point opened_at_;
    Use use_;
    bool writes_join_transaction_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace vondrik::sqlite
