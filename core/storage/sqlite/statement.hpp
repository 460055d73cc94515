#pragma once

// A prepared statement in use: values are bound by position, rows are stepped and read with
// type checks. The guard resets a cached statement (or finalizes a one-off one) when it goes out
// of scope, so a statement never leaks bindings or an open read into the next use.

#include "core/storage/storage_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vondrik::sqlite {

// "UNIQUE constraint failed: ... (code 2067)": the client's description of the last failure.
StorageError database_error(sqlite3* db);

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) noexcept : db_(db), stmt_(stmt), owned_(owned) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binding never fails on its own: a refused value is reported by the next step.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    // Without a copy: the text must stay unchanged until the statement is reset.
    Statement& bind_borrowed(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind_null(int index);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // true: a row is ready to read; false: the statement is done.
    StorageResult<bool> step();
    // Runs a statement that yields no rows (or whose rows do not matter) to completion.
    StorageResult<void> run();
    // Makes the statement reusable with other values within one operation.
    void reset();

    // Reading the current row. A value of the wrong type records a failure that error()
    // reports; the reader returns a default in that case so one check after a row suffices.
    std::string text(int col);
    std::optional<std::string> optional_text(int col);
    std::int64_t integer(int col);
    std::optional<std::int64_t> optional_integer(int col);
    double real(int col);
    std::optional<double> optional_real(int col);
    // The first conversion failure since the last step, if any.
    std::optional<StorageError> take_error();

    sqlite3* db() const noexcept { return db_; }
    // For tight loops that read columns without the checks (values the index guarantees).
    sqlite3_stmt* raw() const noexcept { return stmt_; }

private:
    void conversion_failure(int col, std::string_view expected);
    bool is_null(int col) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool owned_;
    std::optional<StorageError> bind_error_;
    std::optional<StorageError> read_error_;
};

}  // namespace vondrik::sqlite
