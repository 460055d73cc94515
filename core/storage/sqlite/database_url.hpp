#pragma once

// Turns a database URL ("sqlite://path?mode=rwc", "sqlite:path", a bare path, ":memory:") into
// the arguments of sqlite3_open_v2. The file: URI is always built here, never taken from input.

#include "core/storage/storage_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vondrik::sqlite {

struct ConnectionSettings {
    std::string uri;                  // "file:..." passed to sqlite3_open_v2 with SQLITE_OPEN_URI
    int flags = 0;                    // SQLITE_OPEN_* without URI and threading flags
    std::optional<std::string> vfs;   // an explicit VFS name from the URL
    bool in_memory = false;           // the database lives only while a connection is open
    // The path of the database file when the database is one on disk (through SQLite's own file
    // VFS, under a non-empty name).
    std::optional<std::string> file;
    // The path of the database file when an open may create it (a file on disk, opened for
    // writing and not immutable, through SQLite's own file VFS).
    std::optional<std::string> creatable_file;
};

// Refuses unknown parameters and values with a Database error, before anything is opened.
StorageResult<ConnectionSettings> parse_database_url(std::string_view url);

// The URL as it may be shown in messages: a password in its user part ("scheme://user:secret@")
// or in a "password" query parameter is replaced by "***".
std::string redacted_database_url(std::string_view url);

}  // namespace vondrik::sqlite
