#pragma once

// The shapes every operation takes: run one statement with its values bound in order, read all
// rows or the first row through a row reader, read one count. Used inside pool jobs.

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/storage.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrik::sqlite {

// Binds the values to ?1, ?2, ... in order.
template <typename... Args>
void bind_all(Statement& stmt, const Args&... args) {
    int index = 0;
    (stmt.bind(++index, args), ...);
}

template <typename... Args>
StorageResult<Statement> prepared(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (stmt) bind_all(*stmt, args...);
    return stmt;
}

// Runs a statement that returns no rows; answers the number of rows it changed.
template <typename... Args>
StorageResult<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = prepared(conn, sql, args...);
    if (!stmt) return storage_failure(stmt.error());
    if (auto done = stmt->run(); !done) return storage_failure(done.error());
    return conn.changes();
}

// Every row of an already bound statement, each turned into a record by read(Statement&).
template <typename Read>
auto read_all(Statement& stmt, Read&& read) -> StorageResult<std::vector<decltype(read(stmt))>> {
    std::vector<decltype(read(stmt))> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return storage_failure(more.error());
        if (!*more) return rows;
        rows.push_back(read(stmt));
        if (auto e = stmt.take_error()) return storage_failure(*e);
    }
}

template <typename Read, typename... Args>
auto fetch_all(Connection& conn, std::string_view sql, Read&& read, const Args&... args)
    -> StorageResult<std::vector<decltype(read(std::declval<Statement&>()))>> {
    auto stmt = prepared(conn, sql, args...);
    if (!stmt) return storage_failure(stmt.error());
    return read_all(*stmt, read);
}

// The first row, or absent when the statement yields none.
template <typename Read, typename... Args>
auto fetch_first(Connection& conn, std::string_view sql, Read&& read, const Args&... args)
    -> StorageResult<std::optional<decltype(read(std::declval<Statement&>()))>> {
    auto stmt = prepared(conn, sql, args...);
    if (!stmt) return storage_failure(stmt.error());
    auto more = stmt->step();
    if (!more) return storage_failure(more.error());
    if (!*more) return std::nullopt;
    auto row = read(*stmt);
    if (auto e = stmt->take_error()) return storage_failure(*e);
    return row;
}

// A single integer column of the first row (COUNT(*) and the like).
template <typename... Args>
StorageResult<std::int64_t> fetch_count(Connection& conn, std::string_view sql, const Args&... args) {
    auto n = fetch_first(conn, sql, [](Statement& s) { return s.integer(0); }, args...);
    if (!n) return storage_failure(n.error());
    return n->value_or(0);
}

// A size query's row: COUNT(*) and the summed bytes.
inline RecordsSize read_records_size(Statement& s) {
    return RecordsSize{static_cast<std::uint64_t>(std::max<std::int64_t>(s.integer(0), 0)),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(s.integer(1), 0))};
}

// An absent page size means 100 rows; a negative one (kNoLimit) means every row, SQLite's rule for
// LIMIT. An absent offset means 0; SQLite counts a negative one as 0.
inline std::int64_t page_limit(std::optional<std::int64_t> limit) { return limit.value_or(100); }
inline std::int64_t page_offset(std::optional<std::int64_t> offset) { return offset.value_or(0); }

}  // namespace vondrik::sqlite
