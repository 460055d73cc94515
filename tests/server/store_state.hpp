#pragma once

// Server tests that run on either store: the store a test parameter names, and a bare state over
// it whose accounts are checked against it.

#include "core/storage/storage.hpp"
#include "server/auth/auth_state.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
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

// A test on the store its parameter names, opened in a directory of its own that is removed after
// the test. A fixture that derives from it calls its SetUp first and its TearDown last.
class OnNamedStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dir = fresh_temp_dir();
        auto opened = open_store_named(GetParam(), dir);
        ASSERT_TRUE(opened) << opened.error().display();
        storage = *opened;
    }
    void TearDown() override {
        storage.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    StorageHandle storage;
};

}  // namespace vondrik::testing
