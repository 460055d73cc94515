#include "allocation_tally.hpp"

#include <cstdlib>
#include <new>

namespace vondrik::testing {
namespace {

thread_local AllocationTally* running = nullptr;

}  // namespace

AllocationTally::AllocationTally() : outer_(running) { running = this; }

AllocationTally::~AllocationTally() { running = outer_; }

void AllocationTally::allocated(std::size_t bytes) {
    held_ += static_cast<std::int64_t>(bytes + kHeader);
    if (held_ > peak_) peak_ = held_;
}

}  // namespace vondrik::testing

// The test program's operator new and delete: the allocator's, told to the running tally.

void* operator new(std::size_t bytes) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (!block) throw std::bad_alloc();
    if (vondrik::testing::running) vondrik::testing::running->allocated(bytes);
    return block;
}

void operator delete(void* block) noexcept { std::free(block); }

void operator delete(void* block, std::size_t bytes) noexcept {
    if (block && vondrik::testing::running) vondrik::testing::running->freed(bytes);
    std::free(block);
}

// The nothrow forms are freed through the plain delete above, so they come from the same place.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block && vondrik::testing::running) vondrik::testing::running->allocated(bytes);
    return block;
}

void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
