#include "core/storage/sqlite/transaction.hpp"

#include <sqlite3.h>

namespace vondrik::sqlite {

namespace {

StorageResult<void> run_cached(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return storage_failure(stmt.error());
    return stmt->run();
}

}  // namespace

StorageResult<Transaction> Transaction::begin(Connection& conn) {
    if (auto begun = run_cached(conn, "BEGIN IMMEDIATE"); !begun) return storage_failure(begun.error());
    return Transaction(conn);
}

StorageResult<Transaction> Transaction::begin_read(Connection& conn) {
    if (auto begun = run_cached(conn, "BEGIN"); !begun) return storage_failure(begun.error());
    return Transaction(conn);
}

StorageResult<void> Transaction::commit() {
    auto done = run_cached(*conn_, "COMMIT");
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); the destructor rolls it back.
    if (done) open_ = false;
    return done;
}

Transaction::~Transaction() {
    if (!open_) return;
    if (sqlite3_get_autocommit(conn_->handle()) == 0) (void)run_cached(*conn_, "ROLLBACK");
}

}  // namespace vondrik::sqlite
