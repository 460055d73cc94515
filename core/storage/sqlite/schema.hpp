#pragma once

// The schema (16 tables, 4 indexes, a trigger) and the steps that bring an older database up to
// date. Every open for writing runs them all again; each is a no-op on a current database. There
// is no version table. A read-only open runs none: it reads the file as it is.

#include "core/storage/sqlite/connection.hpp"

namespace vondrik::sqlite {

StorageResult<void> run_migrations(Connection& conn);

// Whether the runs table has its stamp column (false on a file from before stamps).
StorageResult<bool> runs_have_stamps(Connection& conn);

}  // namespace vondrik::sqlite
