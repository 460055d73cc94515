// The bound on answers being built and unsent, shared between clients: past it, a client over its
// share is refused and the next one is served.

#include "server/http/request.hpp"
#include "server/http/write_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vondrik::http {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr ClientId kAbuser = 1, kVictim = 2, kThird = 3;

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

// Shares let the total pass the bound, but however many clients ask (a stranger can send any
// token), never past twice the bound.
TEST(WriteBudget, ManyClientsWithinTheirSharesNeverHoldMoreThanTwiceTheBound) {
    WriteBudget budget(8 * kMiB);
    std::vector<WriteBudget::Hold> held;
    for (ClientId client = 1; client <= 64; ++client) {
        for (const std::size_t bytes : {4 * kMiB, kMiB, 256 * std::size_t{1024}, 128 * std::size_t{1024}}) {
            if (auto h = budget.take(bytes, client)) held.push_back(std::move(h));
        }
    }
    EXPECT_GT(budget.unsent(), 8 * kMiB);
    EXPECT_LE(budget.unsent(), 16 * kMiB);
}

TEST(WriteBudget, AClientIsItsCredentialsNotItsConnectionOrAddress) {
    const auto request = [](const char* target, const char* authorization) {
        Request r;
        r.target = target;
        if (authorization) r.headers.add("authorization", authorization);
        return r;
    };
    const struct {
        Request a;
        const char* peer_a;
        Request b;
        const char* peer_b;
        bool same;
    } cases[] = {
        {request("/x", "Bearer tok-a"), "127.0.0.1", request("/y?token=s", "Bearer tok-a"), "10.0.0.9", true},
        {request("/x", "Bearer tok-a"), "127.0.0.1", request("/x", "Bearer tok-b"), "127.0.0.1", false},
        {request("/x?token=s%31", nullptr), "127.0.0.1", request("/y?a=1&token=s1", nullptr), "10.0.0.9", true},
        {request("/x?token=s1", nullptr), "127.0.0.1", request("/x?token=s2", nullptr), "127.0.0.1", false},
        {request("/x", nullptr), "127.0.0.1", request("/y", "Basic abc"), "127.0.0.1", true},
        {request("/x", nullptr), "127.0.0.1", request("/x", nullptr), "127.0.0.2", false},
        // A token never passes for an address, nor a share for a bearer token.
        {request("/x", "Bearer 127.0.0.1"), "10.0.0.9", request("/x", nullptr), "127.0.0.1", false},
        {request("/x", "Bearer s1"), "127.0.0.1", request("/x?token=s1", nullptr), "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_of(c.a, c.peer_a) == client_of(c.b, c.peer_b), c.same) << c.a.target << " / " << c.b.target;
    }
}

}  // namespace
}  // namespace vondrik::http
