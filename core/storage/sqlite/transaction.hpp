#pragma once

// A write transaction on one connection: BEGIN IMMEDIATE takes the write lock up front (waiting
// out the busy time-out) so two writers never deadlock half-way; anything not committed is
// rolled back when the guard goes out of scope. Begun inside an open transaction it is a
// savepoint instead, so a failed operation undoes only its own rows; on a connection whose
// writes join the open transaction (the writer's group of batches) it is no savepoint, and a
// failed operation rolls the whole open transaction back.

#include "core/storage/sqlite/connection.hpp"

namespace vondrik::sqlite {

class Transaction {
public:
    static StorageResult<Transaction> begin(Connection& conn);
    // A deferred transaction for several reads that must see one snapshot and should not take
    // and release the file locks once per statement.
    static StorageResult<Transaction> begin_read(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_), kind_(other.kind_) {
        other.open_ = false;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    StorageResult<void> commit();

private:
    enum class Kind { Outer, Savepoint, Joined };
    Transaction(Connection& conn, Kind kind) : conn_(&conn), open_(true), kind_(kind) {}

    Connection* conn_;
    bool open_;
    Kind kind_;
};

}  // namespace vondrik::sqlite
