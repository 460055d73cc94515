#include "core/storage/sqlite/transaction.hpp"

#include <sqlite3.h>

namespace vondrik::sqlite {

namespace {

StorageResult<void> run_cached(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return storage_failure(stmt.error());
    return stmt->run();
}

bool in_transaction(const Connection& conn) { return sqlite3_get_autocommit(conn.handle()) == 0; }

constexpr std::string_view kSavepoint = "SAVEPOINT operation";

}  // namespace

StorageResult<Transaction> Transaction::begin(Connection& conn) {
    const bool nested = in_transaction(conn);
    if (nested && conn.writes_join_transaction()) return Transaction(conn, Kind::Joined);
    if (auto begun = run_cached(conn, nested ? kSavepoint : "BEGIN IMMEDIATE"); !begun)
        return storage_failure(begun.error());
    return Transaction(conn, nested ? Kind::Savepoint : Kind::Outer);
}

StorageResult<Transaction> Transaction::begin_read(Connection& conn) {
    const bool nested = in_transaction(conn);
    if (auto begun = run_cached(conn, nested ? kSavepoint : "BEGIN"); !begun) return storage_failure(begun.error());
    return Transaction(conn, nested ? Kind::Savepoint : Kind::Outer);
}

StorageResult<void> Transaction::commit() {
    if (kind_ == Kind::Joined) {
        open_ = false;  // the open transaction commits it
        return {};
    }
    auto done = run_cached(*conn_, kind_ == Kind::Savepoint ? "RELEASE operation" : "COMMIT");
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); the destructor rolls it back.
    if (done) open_ = false;
    return done;
}

Transaction::~Transaction() {
    if (!open_) return;
    // Some failures (a full disk, an I/O error) roll the whole transaction back by themselves.
    if (!in_transaction(*conn_)) return;
    if (kind_ == Kind::Savepoint) {
        (void)run_cached(*conn_, "ROLLBACK TO operation");
        (void)run_cached(*conn_, "RELEASE operation");
    } else {
        (void)run_cached(*conn_, "ROLLBACK");  // a joined one too: the rest of it cannot be told apart
    }
}

}  // namespace vondrik::sqlite
