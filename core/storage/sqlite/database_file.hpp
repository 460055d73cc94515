#pragma once

// Creating a new database file readable by its owner alone: it holds API and share tokens in the
// clear. SQLite gives the -wal and -shm files the mode of the main file, so they follow.

#include "core/storage/sqlite/database_url.hpp"

namespace vondrik::sqlite {

// Creates the file that `settings` may create, empty and with mode 0600, when it does not exist
// yet. An existing file keeps its mode; any failure is left for SQLite's own open to report.
void create_private_database_file(const ConnectionSettings& settings);

}  // namespace vondrik::sqlite
