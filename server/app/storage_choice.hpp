#pragma once

#include "core/storage/storage.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vondrik {

// Opens the backend the settings name: "sqlite" the database URL, "file" the data directory;
// "pg", or no recognised kind with a "postgres://" or "postgresql://" URL, is refused; anything
// else opens SQLite at the URL. The error is the fatal start-up message, naming the database URL
// (without a password it may hold) or the data directory.
std::expected<StorageHandle, std::string> open_storage(const std::optional<std::string>& kind,
                                                       const std::string& database_url, const std::string& data_dir);

// What open_storage opens when it succeeds: the kind ("sqlite" or "file") and the database file
// or data directory (a URL without its password), for the start-up log.
struct StorageLocation {
    std::string kind;
    std::string path;

    bool operator==(const StorageLocation&) const = default;
};
StorageLocation storage_location(const std::optional<std::string>& kind, const std::string& database_url,
                                 const std::string& data_dir);

}  // namespace vondrik
