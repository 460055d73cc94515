#include "core/util/clock.hpp"
#include "core/util/hex.hpp"
#include "core/util/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vondrik {
namespace {

TEST(Hex, LowerCaseWithoutLeadingZeros) {
    struct Case { std::uint64_t value; const char* text; };
    for (const auto& c : {Case{0, "0"}, Case{1, "1"}, Case{0xab, "ab"}, Case{0x0f00, "f00"},
                          Case{UINT64_MAX, "ffffffffffffffff"}}) {
        EXPECT_EQ(to_hex(c.value), c.text);
    }
    EXPECT_EQ(to_hex(static_cast<unsigned __int128>(1) << 64), "10000000000000000");
}

TEST(Random, DrawsDistinctValues) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(secure_random_u64());
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Clock, NowIsCurrentEpochSeconds) {
    const double t = now_ts();
    EXPECT_GT(t, 1.7e9);
    EXPECT_LT(t, 4.0e9);
}

}  // namespace
}  // namespace vondrik
