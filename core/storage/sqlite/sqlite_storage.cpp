/*
 * Opens the SQLite backend and weighs a batch's growth against free disk space. open parses the
 * URL, creates the database file, builds the pool, then runs one job on a pooled connection. That
 * job either migrates the schema or, on a read-only connection, only asks whether runs carry
 * stamps, and the two flags it yields go into the new object. check_space turns each series'
 * growth into bytes that will be written and compares them with the free space of the file's
 * directory.
 */
#include "core/storage/sqlite/sqlite_storage.hpp"

#include "core/storage/disk_space.hpp"
#include "core/storage/sqlite/database_file.hpp"
#include "core/storage/sqlite/database_url.hpp"
#include "core/storage/sqlite/schema.hpp"

#include <sqlite3.h>

namespace vondrik {

StorageResult<std::shared_ptr<SqliteStorage>> SqliteStorage::open(std::string_view database_url,
                                                                  sqlite::PoolLimits limits,
                                                                  sqlite::ScanTuning scan,
                                                                  sqlite::DeletionTuning deletion) {
    auto settings = sqlite::parse_database_url(database_url);
    if (!settings) return storage_failure(settings.error());
    sqlite::create_private_database_file(*settings);
    auto pool = sqlite::ConnectionPool::create(std::move(*settings), limits);
    if (!pool) return storage_failure(pool.error());

    // The first job opens a connection (applying the connection pragmas), so a missing directory,
    // a file without permission or a file that is no database fails the open here. A read-only
    // connection could write no migration: the file is read as it stands.
    struct Opened {
        // These defaults are what a writable connection reports, since the migrating branch
        // returns Opened{} as is.
        bool stamped = true;
        bool read_only = false;
    };
    auto opened = (*pool)->run([](sqlite::Connection& conn) -> StorageResult<Opened> {
        // sqlite3_db_readonly gives 1 for read-only, 0 for writable and -1 for no such schema;
        // only 1 skips the migrations.
        if (sqlite3_db_readonly(conn.handle(), "main") == 1) {
            auto stamped = sqlite::runs_have_stamps(conn);
            if (!stamped) return storage_failure(stamped.error());
            return Opened{*stamped, true};
        }
        if (auto migrated = sqlite::run_migrations(conn); !migrated) return storage_failure(migrated.error());
        return Opened{};
    });
    if (!opened) return storage_failure(opened.error());
    // The constructor is private, so std::make_shared cannot reach it and the object is built with
    // new.
    return std::shared_ptr<SqliteStorage>(
        new SqliteStorage(std::move(*pool), scan, std::move(deletion), opened->stamped, opened->read_only));
}

StorageResult<SpaceCheck> SqliteStorage::check_space(std::span<const SeriesGrowth> series, std::uint64_t backlog,
                                                     bool quick) const {
    const auto& file = pool_->settings().file;
    // Nothing to write, a read-only storage or a database without a file path all give the default
    // check without reading the disk.
    if (series.empty() || read_only_ || !file) return SpaceCheck{};
    const std::filesystem::path dir = std::filesystem::path(*file).parent_path();
    const auto free = quick ? disk_.recent(dir) : disk_.now(dir);
    // A failed free-space reading gives the default check rather than an error.
    if (!free) return SpaceCheck{};
    constexpr std::uint64_t kWrittenPerByte = 3;
    constexpr std::uint64_t kQuickMargin = std::uint64_t{64} << 20;
    std::uint64_t needed = 0;
    // Two series growing by 1000 and 500 bytes need 1000·3 + 500·3 = 4500 bytes.
    for (const SeriesGrowth& one : series) needed += one.bytes * kWrittenPerByte;
    if (!quick) return judge_space(needed, *free, backlog);
    // A quick check reports the default only when the batch still fits with 64 MiB to spare. Any
    // other verdict becomes Unsure with zero figures, never the judgement itself.
    if (judge_space(needed + kQuickMargin, *free, backlog).fit == SpaceCheck::Fit::Fits) return SpaceCheck{};
    return SpaceCheck{SpaceCheck::Fit::Unsure, 0, 0};
}

StorageResult<void> SqliteStorage::insert_artifact(const ArtifactRow&) const { return {}; }

}  // namespace vondrik
