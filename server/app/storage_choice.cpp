#include "server/app/storage_choice.hpp"

namespace vondrik {

namespace {
constexpr const char* kNoPostgres = "PostgreSQL support requires --features pg at compile time";

std::expected<StorageHandle, std::string> open_sqlite(const std::string& url) {
    auto opened = new_sqlite_storage(url);
    if (!opened) return std::unexpected("Failed to open database: " + opened.error().diagnostic());
    return *opened;
}
}  // namespace

std::expected<StorageHandle, std::string> open_storage(const std::optional<std::string>& kind,
                                                       const std::string& database_url, const std::string& data_dir) {
    if (kind == "sqlite") return open_sqlite(database_url);
    if (kind == "file") {
        auto opened = new_file_storage(data_dir);
        if (!opened) return std::unexpected("Failed to open file storage: " + opened.error().diagnostic());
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
    return {"sqlite", database_url};
}

}  // namespace vondrik
