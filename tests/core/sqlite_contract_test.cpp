// The shared storage contract, on a database file and on an in-memory database.

#include "tests/core/sqlite_test_fixture.hpp"
#include "tests/support/storage_contract.hpp"

namespace vondrik::testing {
namespace {

StorageHandle open_or_fail(const std::string& url) {
    auto opened = new_sqlite_storage(url);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? *opened : nullptr;
}

StorageHandle open_temp_file() {
    auto dir = fresh_temp_dir();
    auto storage = open_or_fail((dir / "contract.db").string());
    if (!storage) {
        std::filesystem::remove_all(dir);
        return nullptr;
    }
    return removing_dir_when_released(std::move(storage), dir);
}

INSTANTIATE_TEST_SUITE_P(SqliteFile, StorageContract,
                         ::testing::Values(StorageFactory{"file", open_temp_file}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(SqliteMemory, StorageContract,
                         ::testing::Values(StorageFactory{"memory", [] { return open_or_fail(":memory:"); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vondrik::testing
