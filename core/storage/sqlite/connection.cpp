#include "core/storage/sqlite/connection.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <sqlite3.h>

namespace vondrik::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::atomic<int> g_busy_timeout_ms{kBusyTimeoutMs};

// Debian's library defaults to synchronous FULL; NORMAL is what WAL needs to commit quickly.
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
    // Lookups and writes keep no file map (0 is also the library's default; said here so that
    // it stays so): every page is read into the connection's own cache. SQLite drops a
    // connection's map and maps the file again at the start of every read that finds the
    // database changed since that connection's last one: under steady ingest, every request's
    // caller and run lookups. Each drop is an munmap that interrupts every thread of the process.
    // Measured against a 256 MiB map on every connection, 16 clients posting one 10-point step per
    // request to one run: server CPU per stored point about 0.6x, stored points per second about
    // 1.5x.
    "PRAGMA mmap_size = 0",
};

// Connections the pool lends to long reads (series reads, the parts of split reads; see
// ConnectionPool) map up to 256 MiB of the file and keep the map across reads: a read of a
// database nobody writes meanwhile then walks its pages in place, where one without a map copies
// each page in with a read call, into a cache far smaller than the index it walks. Against a map
// on every connection, measured without any: a 2 M-point series thinned to 1,000 points, read
// again and again, 2-3.4x the server CPU (read calls were a quarter of its samples), a 200-series
// batch query 1.5-2.2x. With these connections, the series read's caller walking one of its parts
// itself and long reads taking the place of connections lookups no longer need: the series at par.
// With ingest going on, the map made again at every read, the series read measured faster than
// on either. Histogram reads and run listings measured no gain from a map and keep none.
constexpr const char* kLongReadMap = "PRAGMA mmap_size = 268435456";

// SQLite's allocation statistics take one process-wide mutex on every allocation, which
// serialises connections reading side by side; nothing here reads those statistics. Only
// possible before the library initialises (another user in the process may have done so first).
void configure_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::chrono::milliseconds set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto clamped = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    return std::chrono::milliseconds(g_busy_timeout_ms.exchange(static_cast<int>(clamped)));
}

std::chrono::milliseconds busy_timeout() {
    return std::chrono::milliseconds(g_busy_timeout_ms.load(std::memory_order_relaxed));
}

StorageResult<std::unique_ptr<Connection>> Connection::open(const ConnectionSettings& settings, Use use) {
    configure_library_once();
    auto opened = open_database(settings);
    if (!opened) return storage_failure(opened.error());
    sqlite3_busy_timeout(opened->db, g_busy_timeout_ms.load(std::memory_order_relaxed));
    std::unique_ptr<Connection> conn(new Connection(std::move(*opened), use));
    // The first pragma reads the file header, so a file that is no database fails here. A
    // connection that cannot write (mode=ro, a file without write permission) cannot turn a
    // rollback-journal file into WAL either: it only reads the mode, and the file stays as it is.
    const bool read_only = sqlite3_db_readonly(conn->db_, "main") == 1;
    for (const char* pragma : kConnectionPragmas) {
        if (read_only && pragma == kConnectionPragmas[0]) pragma = "PRAGMA journal_mode";
        if (auto done = conn->execute(pragma); !done) return storage_failure(done.error());
    }
    if (use == Use::LongReads) {
        if (auto done = conn->execute(kLongReadMap); !done) return storage_failure(done.error());
    }
    return conn;
}

Connection::~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

StorageResult<Statement> Connection::prepare(std::string_view sql) {
    if (auto it = cache_.find(std::string(sql)); it != cache_.end()) return Statement(db_, it->second, false);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
        return storage_failure(database_error(db_));
    }
    cache_.emplace(std::string(sql), stmt);
    return Statement(db_, stmt, false);
}

StorageResult<Statement> Connection::prepare_once(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return storage_failure(database_error(db_));
    }
    return Statement(db_, stmt, true);
}

StorageResult<void> Connection::execute(std::string_view sql) {
    auto stmt = prepare_once(sql);
    if (!stmt) return storage_failure(stmt.error());
    return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::ping() {
    auto stmt = prepare("SELECT 1");
    return stmt && stmt->step().has_value();
}

}  // namespace vondrik::sqlite
