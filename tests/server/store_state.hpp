#pragma once

// Server tests that run on either store: the store a test parameter names, and a bare state over
// it whose accounts are checked against it.

#include "core/storage/storage.hpp"
#include "server/auth/auth_state.hpp"
#include "tests/server/http_test_util.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace vondrik::testing {

// "file" opens the file store below `dir`, anything else a SQLite database in it.
inline StorageResult<StorageHandle> open_store_named(std::string_view kind, const std::filesystem::path& dir) {
    return kind == "file" ? new_file_storage(dir / "data") : new_sqlite_storage((dir / "v.db").string());
}

// bare_state() over `storage`, with accounts (and cheap password hashes) kept in it.
inline AppState state_over(StorageHandle storage, AuthOptions options = {.pbkdf2_iterations = 10}) {
    AppState state = bare_state();
    state.storage = storage;
    state.auth = std::make_shared<AuthState>(std::move(storage), "qelto", std::move(options));
    return state;
}

}  // namespace vondrik::testing
