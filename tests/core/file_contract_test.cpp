// The shared storage contract on a file store in a fresh data directory.

#include "core/storage/storage.hpp"
#include "tests/support/storage_contract.hpp"
#include "tests/support/temp_dir.hpp"

namespace vondrik::testing {
namespace {

StorageHandle open_temp_store() {
    auto dir = fresh_temp_dir();
    auto opened = new_file_storage(dir / "data");
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) {
        std::filesystem::remove_all(dir);
        return nullptr;
    }
    return removing_dir_when_released(*opened, dir);
}

INSTANTIATE_TEST_SUITE_P(FileStore, StorageContract, ::testing::Values(StorageFactory{"files", open_temp_store}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vondrik::testing
