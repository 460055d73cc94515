#include "server/app/heap_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vondrik {
namespace {

// The sanitizer's allocator takes the place of the one these settings are for.
#if !defined(__SANITIZE_ADDRESS__)

std::size_t resident_anonymous() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    ADD_FAILURE() << "no RssAnon in /proc/self/status";
    return 0;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Large blocks, each followed by a small one that stays: once the large ones are freed, none of
// them is at the heap's top, so the allocator keeps every page of them, as it kept the config and
// body buffers of large requests.
TEST(HeapRelease, WhatWasFreedInTheMiddleOfTheHeapGoesBackPastTheBound) {
    keep_freed_memory_for_reuse();
    constexpr std::size_t kBlock = 1 * kMiB;  // under the mmap threshold set above: in the heap
    constexpr int kBlocks = 192;
    std::vector<void*> large;
    std::vector<void*> small;
    for (int i = 0; i < kBlocks; ++i) {
        large.push_back(std::malloc(kBlock));
        std::memset(large.back(), 1, kBlock);
        small.push_back(std::malloc(16 << 10));
        std::memset(small.back(), 1, 16 << 10);
    }
    const std::size_t filled = resident_anonymous();
    for (void* p : large) std::free(p);
    const std::size_t freed = resident_anonymous();
    ASSERT_GT(freed + 32 * kMiB, filled) << "the freed blocks were given back already: nothing to test";

    // Under the bound: kept.
    EXPECT_FALSE(release_freed_memory(std::size_t{1} << 40));
    EXPECT_GT(resident_anonymous() + 32 * kMiB, filled);

    // Past it: given back.
    EXPECT_TRUE(release_freed_memory(64 * kMiB));
    EXPECT_LT(resident_anonymous() + 128 * kMiB, freed);

    // Once given back, no more than the bound lies free and held: nothing to do.
    EXPECT_FALSE(release_freed_memory(64 * kMiB));

    for (void* p : small) std::free(p);
}

#endif

}  // namespace
}  // namespace vondrik
