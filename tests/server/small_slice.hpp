#pragma once

#include "core/ingest/body_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vondrik::testing {

// Holds the slice of `line` kept for bodies of one step at most, with such bodies of as many
// clients (none of them the test's), so that nothing is left for a small body either.
inline std::vector<BodyLine::Room> hold_small_slice(BodyLine& line) {
    std::vector<BodyLine::Room> held;
    const std::size_t slice = line.max_bytes() / BodyLine::kSmallSlice;
    for (std::size_t taken = 0; taken < slice; taken += BodyLine::kStep) {
        held.push_back(line.open(ClientKey::user(900 - static_cast<std::int64_t>(held.size())), BodyLine::kStep));
        EXPECT_TRUE(line.try_step(held.back(), std::min(BodyLine::kStep, slice - taken)));
    }
    return held;
}

}  // namespace vondrik::testing
