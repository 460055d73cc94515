#pragma once

// The behaviour every Storage backend shares. A backend's test file instantiates the suite:
//   INSTANTIATE_TEST_SUITE_P(Sqlite, StorageContract, ::testing::Values(StorageFactory{...}));

#include "core/storage/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vondrik::testing {

struct StorageFactory {
    std::string name;
    std::function<StorageHandle()> open;
};

// A handle that removes its directory once the last holder lets go.
inline StorageHandle removing_dir_when_released(StorageHandle storage, std::filesystem::path dir) {
    struct Owned {
        StorageHandle storage;
        std::filesystem::path dir;
        ~Owned() {
            storage.reset();
            std::filesystem::remove_all(dir);
        }
    };
    auto owned = std::make_shared<Owned>();
    owned->storage = std::move(storage);
    owned->dir = std::move(dir);
    return StorageHandle(owned, owned->storage.get());
}

inline std::ostream& operator<<(std::ostream& os, const StorageFactory& f) { return os << f.name; }

class StorageContract : public ::testing::TestWithParam<StorageFactory> {
protected:
    void SetUp() override {
        storage_ = GetParam().open();
        ASSERT_NE(storage_, nullptr);
    }

    const Storage& storage() const { return *storage_; }

    StorageHandle storage_;
};

}  // namespace vondrik::testing
