// The bound on answers being built and unsent, shared between clients: past it, a client over its
// share is refused and the next one is served.

#include "server/http/write_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vondrik::http {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr ClientKey kAbuser = ClientKey::user(1), kVictim = ClientKey::user(2), kThird = ClientKey::user(3);

TEST(WriteBudget, PastTheBoundOnlyAClientWithinItsShareIsServed) {
    WriteBudget budget(8 * kMiB);
    // Alone, one client may fill the bound, and a first answer larger than it is taken.
    std::vector<WriteBudget::Hold> abuser;
    for (int i = 0; i < 4; ++i) abuser.push_back(budget.take(2 * kMiB, kAbuser));
    for (const auto& h : abuser) EXPECT_TRUE(h);
    EXPECT_FALSE(budget.take(2 * kMiB, kAbuser)) << "over the bound and over its share";

    // Another client holding nothing is within its share (half the bound, two holding).
    auto victim = budget.take(3 * kMiB, kVictim);
    EXPECT_TRUE(victim);
    EXPECT_EQ(budget.held_by(kVictim), 3 * kMiB);
    EXPECT_FALSE(budget.take(2 * kMiB, kVictim)) << "5 MiB would pass its half";
    // A third: within a third of the bound, not more.
    EXPECT_FALSE(budget.take(3 * kMiB, kThird));
    EXPECT_TRUE(budget.take(2 * kMiB, kThird));  // dropped at once
    // Small answers always go, counted.
    auto small = budget.take(kAlwaysWritten, kAbuser);
    EXPECT_TRUE(small);
    EXPECT_EQ(budget.unsent(), 11 * kMiB + kAlwaysWritten);

    // Once the abuser's answers are written, it is alone within the bound again.
    abuser.clear();
    small.release();
    EXPECT_EQ(budget.held_by(kAbuser), 0u);
    EXPECT_TRUE(budget.take(5 * kMiB, kAbuser));
    victim.release();
    EXPECT_EQ(budget.unsent(), 0u);
    EXPECT_TRUE(budget.take(64 * kMiB, kVictim)) << "alone, larger than the bound";
}

// Shares let the total pass the bound, but however many clients ask (users, addresses), never
// past twice the bound.
TEST(WriteBudget, ManyClientsWithinTheirSharesNeverHoldMoreThanTwiceTheBound) {
    WriteBudget budget(8 * kMiB);
    std::vector<WriteBudget::Hold> held;
    for (int user = 1; user <= 64; ++user) {
        const auto client = ClientKey::user(user);
        for (const std::size_t bytes : {4 * kMiB, kMiB, 256 * std::size_t{1024}, 128 * std::size_t{1024}}) {
            if (auto h = budget.take(bytes, client)) held.push_back(std::move(h));
        }
    }
    EXPECT_GT(budget.unsent(), 8 * kMiB);
    EXPECT_LE(budget.unsent(), 16 * kMiB);
}

}  // namespace
}  // namespace vondrik::http
