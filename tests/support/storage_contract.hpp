#pragma once

// The behaviour every Storage backend shares. A backend's test file instantiates the suite:
//   INSTANTIATE_TEST_SUITE_P(Sqlite, StorageContract, ::testing::Values(StorageFactory{...}));

#include "core/storage/storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vondrik::testing {

struct StorageFactory {
    std::string name;
    std::function<StorageHandle()> open;
};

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
