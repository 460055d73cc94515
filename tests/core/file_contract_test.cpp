// The shared storage contract on a file store in a fresh data directory.

#include "core/storage/storage.hpp"
#include "tests/support/storage_contract.hpp"
#include "tests/support/temp_dir.hpp"

namespace vondrik::testing {
namespace {

// The handle removes its directory once the last holder lets go.
StorageHandle open_temp_store() {
    struct Owned {
        StorageHandle storage;
        std::filesystem::path dir;
        ~Owned() {
            storage.reset();
            std::filesystem::remove_all(dir);
        }
    };
    auto owned = std::make_shared<Owned>();
    owned->dir = fresh_temp_dir();
    auto opened = new_file_storage(owned->dir / "data");
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return nullptr;
    owned->storage = *opened;
    return StorageHandle(owned, owned->storage.get());
}

INSTANTIATE_TEST_SUITE_P(FileStore, StorageContract, ::testing::Values(StorageFactory{"files", open_temp_store}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vondrik::testing
