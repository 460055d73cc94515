#pragma once

// The schema (16 tables, 4 indexes, a trigger) and the steps that bring an older database up to
// date. Every open runs them all again; each is a no-op on a current database. There is no
// version table.

#include "core/storage/sqlite/connection.hpp"

namespace vondrik::sqlite {

StorageResult<void> run_migrations(Connection& conn);

}  // namespace vondrik::sqlite
