#pragma once

// What one thread asks of the allocator through operator new while a tally runs on it: the
// bytes it holds and the most it held, every block counted as the memory estimates count it
// (what was asked for, plus 16 bytes for the allocator's header). Only sized deletes (those of
// the standard containers) are taken off; blocks from before the tally count as freed when
// they go.

#include <cstddef>
#include <cstdint>

namespace vondrik::testing {

class AllocationTally {
public:
    AllocationTally();
    ~AllocationTally();
    AllocationTally(const AllocationTally&) = delete;
    AllocationTally& operator=(const AllocationTally&) = delete;

    std::int64_t held() const { return held_; }
    std::int64_t peak() const { return peak_; }

    void allocated(std::size_t bytes);
    void freed(std::size_t bytes) { held_ -= static_cast<std::int64_t>(bytes + kHeader); }

private:
    static constexpr std::size_t kHeader = 16;
    std::int64_t held_ = 0;
    std::int64_t peak_ = 0;
    AllocationTally* outer_ = nullptr;
};

}  // namespace vondrik::testing
