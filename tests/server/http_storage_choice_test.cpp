/*
 * Tests how open_storage picks a backend from an optional kind and a URL. Postgres is refused by
 * the kind "pg" or by a postgres URL. The "file" kind opens the data directory. Other kinds,
 * including "FILE", an empty kind or none, open SQLite at the URL. SetUp gives each test a fresh
 * directory holding a regular file, which is used to force open failures.
 */
#include "server/app/storage_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace vondrik {
namespace {

namespace fs = std::filesystem;

// The whole error text each refusal must match exactly.
constexpr const char* kNoPostgres = "PostgreSQL support requires --features pg at compile time";

class StorageChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and remove_all clears anything left
        // by an earlier run under the same id.
        dir_ = fs::temp_directory_path() / ("vondrik-choice-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Nothing can be created below a regular file, so paths through "a-file" always fail to
        // open.
        std::ofstream(dir_ / "a-file") << "x";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(StorageChoice, PostgresIsRefusedByKindOrByUrl) {
    using O = std::optional<std::string>;
    // A postgres URL is refused whatever the kind is, even "Pg", "" or "SQLite", and "pg" is
    // refused even with a plain file URL.
    const std::pair<O, std::string> refused[] = {
        {"pg", "vondrik.db"},
        {std::nullopt, "postgres://db/x"},
        {std::nullopt, "postgresql://db/x"},
        {"Pg", "postgresql://db/x"},
        {"", "postgres://db/x"},
        {"SQLite", "postgres://db/x"},
    };
    for (const auto& [kind, url] : refused) {
        const auto opened = open_storage(kind, url, (dir_ / "data").string());
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), kNoPostgres);
    }
    // The refusal comes before the data directory is created.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(StorageChoice, FailuresNameTheBackendAndWhatCouldNotBeOpened) {
    // A data directory below a regular file cannot be created.
    const std::string bad_dir = (dir_ / "a-file" / "data").string();
    const auto file = open_storage("file", "vondrik.db", bad_dir);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("Failed to open file storage \"" + bad_dir + "\": Io(")) << file.error();

    const std::string bad_db = (dir_ / "a-file" / "x.db").string();
    // "FILE" in capitals is not the file backend, so like "sqlite" and no kind it opens the
    // database at the URL.
    for (const auto& kind : {std::optional<std::string>("sqlite"), std::optional<std::string>(),
                             std::optional<std::string>("FILE")}) {
        const auto db = open_storage(kind, bad_db, (dir_ / "data").string());
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().starts_with("Failed to open database \"" + bad_db + "\": Database(")) << db.error();
    }

    // A URL handed to SQLite as it is shows without its password.
    const auto url = open_storage("sqlite", "postgres://user:s3cret@db/x", (dir_ / "data").string());
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().starts_with("Failed to open database \"postgres://user:***@db/x\": ")) << url.error();
    EXPECT_EQ(url.error().find("s3cret"), std::string::npos) << url.error();
}

TEST_F(StorageChoice, UnrecognisedKindsOpenSqliteAtTheUrl) {
    for (const char* kind : {"FILE", "", "sqlite"}) {
        const auto db_path = dir_ / (std::string("k") + kind + ".db");
        const auto opened = open_storage(std::string(kind), db_path.string(), (dir_ / "data").string());
        ASSERT_TRUE(opened) << kind << ": " << opened.error();
        EXPECT_TRUE(fs::exists(db_path));
    }
    // No SQLite case touches the data directory.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

}  // namespace
}  // namespace vondrik
