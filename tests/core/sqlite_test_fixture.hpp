#pragma once

// A fresh database file per test, with the storage opened on it and a raw connection for
// looking at (or planting) what the storage itself would never write.

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace vondrik::testing {

// Runs SQL on the file directly; fails the test on an error.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
        sqlite3_free(err);
    }

    // The first column of the first row as text ("" when there is none, "NULL" for SQL NULL).
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        std::string out;
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out = text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }

    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class SqliteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_temp_dir();
        file_ = dir_ / "test.db";
        auto opened = SqliteStorage::open(file_.string());
        ASSERT_TRUE(opened) << opened.error().display();
        storage_ = *opened;
    }
    void TearDown() override {
        storage_.reset();
        std::filesystem::remove_all(dir_);
    }

    const SqliteStorage& storage() const { return *storage_; }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::shared_ptr<SqliteStorage> storage_;
};

}  // namespace vondrik::testing
