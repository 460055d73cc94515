/*
 * Turns the storage settings into an opened backend or a one-line start-up error, and into the
 * kind and path that the start-up log shows. open_storage tests the kind first, then the URL
 * scheme, and otherwise opens SQLite. storage_location follows the same choice but cannot fail, so
 * every kind except "file" is reported as SQLite.
 */
#include "server/app/storage_choice.hpp"

#include "core/storage/sqlite/database_url.hpp"
#include "core/util/debug_quote.hpp"

#include <fmt/format.h>

namespace vondrik {

namespace {
constexpr const char* kNoPostgres = "PostgreSQL support requires --features pg at compile time";

// "Failed to open database "vondrik.db": Database(...)": what was opened comes with the error.
std::string open_failure(std::string_view what, std::string_view where, const StorageError& error) {
    return fmt::format("Failed to open {} {}: {}", what, debug_quoted(where), error.diagnostic());
}

std::expected<StorageHandle, std::string> open_sqlite(const std::string& url) {
    auto opened = new_sqlite_storage(url);
    // The URL passes through redacted_database_url before it goes into the message, while the
    // file-storage error quotes the data directory as given.
    if (!opened) return std::unexpected(open_failure("database", sqlite::redacted_database_url(url), opened.error()));
    return *opened;
}
}  // namespace

std::expected<StorageHandle, std::string> open_storage(const std::optional<std::string>& kind,
                                                       const std::string& database_url, const std::string& data_dir) {
    // An empty kind is unequal to every literal here, so it falls through to the URL-scheme test,
    // just like an unrecognised kind.
    if (kind == "sqlite") return open_sqlite(database_url);
    if (kind == "file") {
        auto opened = new_file_storage(data_dir);
        if (!opened) return std::unexpected(open_failure("file storage", data_dir, opened.error()));
        return *opened;
    }
    if (kind == "pg") return std::unexpected(std::string(kNoPostgres));
    if (database_url.starts_with("postgres://") || database_url.starts_with("postgresql://"))
        return std::unexpected(std::string(kNoPostgres));
    return open_sqlite(database_url);
}

StorageLocation storage_location(const std::optional<std::string>& kind, const std::string& database_url,
                                 const std::string& data_dir) {
    if (kind == "file") return {"file", data_dir};
    return {"sqlite", sqlite::redacted_database_url(database_url)};
}

}  // namespace vondrik
