// The bound on answers being built and unsent, shared between clients: past it, a client holding
// little is served by ending the oldest unread answers of the clients holding the most; room that
// cannot be ended (answers being built) is shared, a client over its share refused.

#include "server/http/write_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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

// Accounts cost nothing, so no share holds against a crowd of clients that never read: past the
// bound, a client holding nothing or little is served by ending the oldest unread answers of the
// client holding the most, again and again, as long as it holds more than the one asking. What
// was ended is uncounted at once and given back only once; a client holding the most is refused,
// and so, for a minute, is one whose answers were ended: a crowd does not serve itself in turn.
TEST(WriteBudget, PastTheBoundAReaderHoldingLittleEndsTheOldestAnswersOfTheBiggestHolders) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    WriteBudget budget(8 * kMiB, std::chrono::seconds(60), [now] { return *now; });
    std::vector<std::string> ended;
    const auto unread = [&](std::size_t bytes, ClientKey client, std::string name) {
        return budget.take(bytes, client, [&ended, name] { ended.push_back(name); });
    };
    // Thirteen clients fill the bound with answers nobody reads; the first holds the most.
    std::vector<WriteBudget::Hold> held;
    held.push_back(unread(kMiB, kAbuser, "abuser, first"));
    held.push_back(unread(kMiB, kAbuser, "abuser, second"));
    for (int user = 10; user < 22; ++user) held.push_back(unread(kMiB / 2, ClientKey::user(user), "crowd"));
    for (const auto& h : held) ASSERT_TRUE(h);
    ASSERT_EQ(budget.unsent(), 8 * kMiB);

    // Twelve of thirteen shares would refuse it; ending the abuser's two answers makes its room.
    auto reader = unread(3 * kMiB / 2, kVictim, "reader");
    EXPECT_TRUE(reader);
    EXPECT_EQ(ended, (std::vector<std::string>{"abuser, first", "abuser, second"}));
    EXPECT_EQ(budget.held_by(kAbuser), 0u);
    EXPECT_EQ(budget.unsent(), 6 * kMiB + 3 * kMiB / 2);
    held[0].release();
    held[1].release();
    EXPECT_EQ(budget.unsent(), 6 * kMiB + 3 * kMiB / 2) << "an ended answer is given back once";
    EXPECT_FALSE(unread(kMiB, kAbuser, "abuser, again")) << "its ended answers still count";

    // Neither the reader, now holding the most, nor a client of the crowd can end answers of
    // clients holding no more than itself: refused, ending nothing.
    EXPECT_FALSE(unread(kMiB, kVictim, "reader, more"));
    EXPECT_FALSE(unread(3 * kMiB, ClientKey::user(10), "crowd, more"));
    EXPECT_EQ(ended.size(), 2u);
    // A third client holding nothing ends the reader's answer, the largest held, before the crowd's.
    auto third = unread(kMiB, kThird, "third");
    EXPECT_TRUE(third);
    EXPECT_EQ(ended.back(), "reader");
    EXPECT_LE(budget.unsent(), 8 * kMiB);
    // A minute on, the abuser holds nothing again.
    *now += std::chrono::seconds(61);
    EXPECT_TRUE(unread(2 * kMiB, kAbuser, "abuser, later"));
    EXPECT_EQ(ended.back(), "third");

    // Room being built is never ended: past the bound it is shared as before.
    WriteBudget building(8 * kMiB);
    auto build = building.take(8 * kMiB, kAbuser);
    EXPECT_TRUE(build);
    EXPECT_TRUE(building.take(3 * kMiB, kVictim)) << "within half the bound";
    EXPECT_EQ(building.held_by(kAbuser), 8 * kMiB);
}

}  // namespace
}  // namespace vondrik::http
