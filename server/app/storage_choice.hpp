#pragma once

#include "core/storage/storage.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vondrik {

// Opens the backend the settings name: "sqlite" the database URL, "file" the data directory;
// "pg", or no recognised kind with a "postgres://" or "postgresql://" URL, is refused; anything
// else opens SQLite at the URL. The error is the fatal start-up message.
std::expected<StorageHandle, std::string> open_storage(const std::optional<std::string>& kind,
                                                       const std::string& database_url, const std::string& data_dir);

}  // namespace vondrik
