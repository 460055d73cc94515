#pragma once

// A benchmark's own SQLite connection beside the server's: to fill a database fast, hold its write
// lock, or count what the server stored.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace vondrik::bench {

// One statement (or several) on a raw connection; throws on failure.
inline void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string what = err ? err : "exec failed";
        sqlite3_free(err);
        throw std::runtime_error(what);
    }
}

// The first column of the first row, -1 when there is none.
inline std::int64_t scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

// Counts with `sql` until the count reaches `target` or `limit` has passed; the last count.
inline std::int64_t count_until(sqlite3* db, const std::string& sql, std::int64_t target,
                                std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::int64_t n = scalar(db, sql);
    while (n < target && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = scalar(db, sql);
    }
    return n;
}

// A raw connection of its own to the benchmark's database.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawConnection() { sqlite3_close_v2(db_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const char* sql) { bench::exec(db_, sql); }
    std::int64_t count(const char* sql) { return scalar(db_, sql); }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace vondrik::bench
