/*
 * Wraps a prepared SQLite statement: binding values, stepping through rows, reading typed columns,
 * and turning SQLite result codes into StorageError values. Errors are held rather than reported
 * at once. A failed bind is kept and returned by the next step. A column of the wrong type yields
 * a zero value and leaves an error that take_error hands over. A Statement either owns its handle
 * and finalizes it, or borrows it and only resets it and clears its bindings when destroyed.
 */
#include "core/storage/sqlite/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace vondrik::sqlite {

// Example: SQLITE_IOERR_WRITE is 778, and 778 & 0xFF = 10 = SQLITE_IOERR, so it is marked
// unwritable. The message carries the connection's text and the full extended code.
StorageError database_error(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    StorageError error = StorageError::database(fmt::format("{} (code {})", sqlite3_errmsg(db), code));
    // The extended codes keep the primary one in their low byte.
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return std::move(error).busy();
        case SQLITE_FULL: return std::move(error).no_space();
        // The file or its disk, not the statement: it may write again once space or rights return.
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM: return std::move(error).unwritable();
        default: return error;
    }
}

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

// The source keeps db_ but loses stmt_, so its destructor does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      owned_(other.owned_),
      bind_error_(std::move(other.bind_error_)),
      read_error_(std::move(other.read_error_)) {}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        // A borrowed handle is left reset with no values bound, ready for its next use.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

namespace {

// Only the first failure is kept; later binds still run and their failures are dropped. The text
// comes from sqlite3_errstr, the generic message for the code, and carries no busy or no-space
// mark.
void keep_first(std::optional<StorageError>& slot, sqlite3* db, int rc) {
    if (rc != SQLITE_OK && !slot) {
        slot = StorageError::database(fmt::format("{} (code {})", sqlite3_errstr(rc), rc));
        (void)db;
    }
}

}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
    // With SQLITE_TRANSIENT SQLite copies the text now, so the caller's buffer may go away.
    keep_first(bind_error_, db_,
               sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view text) {
    // With SQLITE_STATIC SQLite reads the caller's buffer in place, so it must stay alive until
    // the value is rebound, cleared or the statement finalized.
    keep_first(bind_error_, db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    keep_first(bind_error_, db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    keep_first(bind_error_, db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_null(int index) {
    keep_first(bind_error_, db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

StorageResult<bool> Statement::step() {
    // bind_error_ is not cleared here, so every step fails until reset().
    if (bind_error_) return storage_failure(*bind_error_);
    // A conversion error from the previous row must be taken before stepping again, since it is
    // cleared here.
    read_error_.reset();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is built before the reset, while the connection's message still describes this
    // failure.
    auto error = database_error(db_);
    sqlite3_reset(stmt_);
    return storage_failure(std::move(error));
}

StorageResult<void> Statement::run() {
    // Steps until SQLITE_DONE, discarding any rows; the first failure ends it.
    for (;;) {
        auto more = step();
        if (!more) return storage_failure(more.error());
        if (!*more) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
    read_error_.reset();
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Only the first mismatch per row is kept. The column name falls back to "?" when SQLite gives
// none.
void Statement::conversion_failure(int col, std::string_view expected) {
    if (read_error_) return;
    const char* name = sqlite3_column_name(stmt_, col);
    read_error_ = StorageError::database(
        fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}",
                    name ? name : "?", expected, type_name(sqlite3_column_type(stmt_, col))));
}

std::string Statement::text(int col) {
    // No type coercion: an INTEGER or NULL column fails here and yields an empty string.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
        conversion_failure(col, "TEXT");
        return {};
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // Length comes from sqlite3_column_bytes, so text with embedded NULs is kept whole.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::optional_text(int col) {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::int64_t Statement::integer(int col) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
        conversion_failure(col, "INTEGER");
        return 0;
    }
    return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::optional_integer(int col) {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

double Statement::real(int col) {
    const int type = sqlite3_column_type(stmt_, col);
    // An INTEGER column is accepted and widened, so a stored 3 reads as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        conversion_failure(col, "REAL");
        return 0.0;
    }
    return sqlite3_column_double(stmt_, col);
}

std::optional<double> Statement::optional_real(int col) {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

std::optional<StorageError> Statement::take_error() { return std::exchange(read_error_, std::nullopt); }

}  // namespace vondrik::sqlite
