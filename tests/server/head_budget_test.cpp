// The bound on request heads still arriving: past it, the address holding the most gives first,
// never one holding no more than its share, and of its heads a silent one first, then those
// holding the most bytes.

#include "server/http/head_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vondrik::http {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
constexpr std::size_t kKiB = 1024;

// A head budget on a clock the test moves, and which of its heads were closed.
struct Heads {
    explicit Heads(std::size_t limit) : budget(limit, [now = now] { return *now; }) {}

    HeadBudget::Head start(const std::string& name, const char* address) {
        return budget.start(ClientKey::peer(address), [this, name] { closed.push_back(name); });
    }

    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>();
    HeadBudget budget;
    std::vector<std::string> closed;
};

// Within an address the heads holding the most are closed first, a head in its first moments
// after one holding as much; a head silent for long goes first whatever it holds, while small
// heads that keep arriving are kept.
TEST(HeadBudget, PastTheBoundTheHeadsHoldingTheMostAreClosed) {
    Heads h(72 * kKiB);
    auto idle = h.start("idle", "10.0.0.1");  // a connection waiting for its next request
    ASSERT_TRUE(idle.hold(4 * kKiB, 0));
    auto small = h.start("small", "10.0.0.1");
    ASSERT_TRUE(small.hold(4 * kKiB, 100));
    auto old = h.start("old 30", "10.0.0.1");
    ASSERT_TRUE(old.hold(30 * kKiB, 28 * kKiB));
    *h.now += 3s;
    auto young = h.start("young 30", "10.0.0.1");
    ASSERT_TRUE(young.hold(30 * kKiB, 28 * kKiB));
    ASSERT_TRUE(small.hold(9 * kKiB, 300));
    EXPECT_EQ(h.closed, (std::vector<std::string>{"old 30"})) << "as large as the young one, and older";

    auto steady = h.start("steady", "10.0.0.1");
    ASSERT_TRUE(steady.hold(4 * kKiB, 0));
    for (std::size_t i = 1; i <= 10; ++i) {
        *h.now += 1s;
        ASSERT_TRUE(small.hold(9 * kKiB, 300 + i));
        ASSERT_TRUE(steady.hold(4 * kKiB + 2 * kKiB * i, 2 * kKiB * i));
    }
    // Ten seconds on, the idle connection and the young head have been silent all along.
    auto fresh = h.start("fresh", "10.0.0.1");
    ASSERT_TRUE(fresh.hold(20 * kKiB, 20 * kKiB));
    EXPECT_EQ(h.closed, (std::vector<std::string>{"old 30", "young 30"}));
    ASSERT_TRUE(steady.hold(40 * kKiB, 36 * kKiB));
    EXPECT_EQ(h.closed, (std::vector<std::string>{"old 30", "young 30", "idle"})) << "silent, though it holds least";
    EXPECT_LE(h.budget.held(), 72 * kKiB);
    EXPECT_FALSE(old.hold(30 * kKiB, 29 * kKiB)) << "a closed head stops reading";
    EXPECT_TRUE(small.hold(9 * kKiB, 400));
}

// The order is kept only while the heads hold much of the bound; a head counted while they held
// little, then silent, is still the first closed once they fill it again.
TEST(HeadBudget, HeadsCountedWhileTheBoundWasLowCloseInTheirOrder) {
    Heads h(64 * kKiB);
    std::vector<HeadBudget::Head> burst;
    for (int i = 0; i < 6; ++i) {
        burst.push_back(h.start("burst " + std::to_string(i), "10.0.0.1"));
        ASSERT_TRUE(burst.back().hold(8 * kKiB, 8 * kKiB));
    }
    burst.clear();  // over half the bound and back under an eighth
    auto quiet = h.start("quiet", "10.0.0.1");
    ASSERT_TRUE(quiet.hold(4 * kKiB, 100));
    *h.now += 11s;
    auto big = h.start("big", "10.0.0.1");
    ASSERT_TRUE(big.hold(30 * kKiB, 30 * kKiB));
    auto next = h.start("next", "10.0.0.1");
    ASSERT_TRUE(next.hold(31 * kKiB, 31 * kKiB));
    EXPECT_EQ(h.closed, (std::vector<std::string>{"quiet"})) << "silent for 11 s, though it holds least";
    EXPECT_EQ(h.budget.held(), 61 * kKiB);
}

// Past the bound the address holding the most gives first, so heads from one address, however
// fast, never close a head from another, however slow.
TEST(HeadBudget, TheAddressHoldingTheMostGivesFirst) {
    Heads h(64 * kKiB);
    auto slow = h.start("slow", "10.0.0.2");
    ASSERT_TRUE(slow.hold(8 * kKiB, 1));
    *h.now += 10s;
    std::vector<HeadBudget::Head> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(h.start("flood " + std::to_string(i), "10.0.0.1"));
        ASSERT_TRUE(flood.back().hold(16 * kKiB, 16 * kKiB));
        *h.now += 10ms;
    }
    EXPECT_EQ(h.closed.size(), 5u);
    for (const auto& name : h.closed) EXPECT_TRUE(name.starts_with("flood")) << name;
    EXPECT_TRUE(slow.hold(8 * kKiB, 2));
}

// Behind one address, a flood of heads that each came at once and then stopped, beside a head
// arriving at a human pace (2 KiB every 100 ms, over 3 s). Judged by idle time, the steady head
// paused longer than any fresh burst; judged by what they hold, the bursts are closed, the oldest
// first, and the steady head never is.
TEST(HeadBudget, ASteadyHeadOutlivesABurstThatStopped) {
    Heads h(1024 * kKiB);
    auto steady = h.start("steady", "10.0.0.1");
    ASSERT_TRUE(steady.hold(4 * kKiB, 0));
    std::vector<HeadBudget::Head> flood;
    int next = 0;
    std::size_t received = 0;
    for (int piece = 1; piece <= 30; ++piece) {
        received += 2 * kKiB;
        ASSERT_TRUE(steady.hold(received + 4 * kKiB, received)) << "piece " << piece;
        // Between two pieces, a head of 63 KiB every 25 ms, each silent after.
        for (int i = 0; i < 4; ++i) {
            *h.now += 25ms;
            flood.push_back(h.start("burst " + std::to_string(next++), "10.0.0.1"));
            ASSERT_TRUE(flood.back().hold(4 * kKiB, 0));
            ASSERT_TRUE(flood.back().hold(80 * kKiB, 63 * kKiB));
        }
    }
    ASSERT_GT(h.closed.size(), 90u);
    EXPECT_TRUE(std::find(h.closed.begin(), h.closed.end(), "steady") == h.closed.end());
    for (std::size_t i = 0; i < h.closed.size(); ++i) EXPECT_EQ(h.closed[i], "burst " + std::to_string(i));
    EXPECT_LE(h.budget.held(), 1024 * kKiB);
}

// Past the bound, only what an address holds beyond its share (the bound over the addresses
// holding heads) gives way: an address at or under its share is never chosen while another is
// over it, whether the flood comes from few addresses or is spread thin over many, and whichever
// head pushes the whole past the bound.
TEST(HeadBudget, AnAddressWithinItsShareIsNeverClosedForOthers) {
    struct Holding {
        const char* address;
        int heads;
        std::size_t bytes;  // each
    };
    const struct {
        const char* name;
        std::size_t limit;
        std::vector<Holding> before;  // started and held in this order
        Holding pushing;              // then this head, which passes the bound
        std::size_t closed;
        const char* spared = "";      // an address none of whose heads is closed
    } cases[] = {
        {"one address floods beside a few heads", 64 * kKiB,
         {{"10.0.0.9", 2, 5 * kKiB}, {"10.0.0.1", 10, 5 * kKiB}}, {"10.0.0.1", 1, 5 * kKiB}, 1},
        {"the few push past a flood", 64 * kKiB,
         {{"10.0.0.1", 10, 5 * kKiB}, {"10.0.0.9", 2, 5 * kKiB}}, {"10.0.0.9", 1, 5 * kKiB}, 1},
        {"a flood spread thin pushes past", 100 * kKiB,
         {{"10.0.0.9", 1, 5 * kKiB}, {"10.1.", 15, 6 * kKiB}}, {"10.2.0.1", 1, 6 * kKiB}, 1},
        {"the few push past a flood spread thin", 100 * kKiB,
         {{"10.1.", 16, 6 * kKiB}, {"10.0.0.9", 1, 2 * kKiB}}, {"10.0.0.9", 1, 3 * kKiB}, 1},
        {"a newcomer ties with an address sending one head", 100 * kKiB,
         {{"10.0.0.9", 1, 6 * kKiB}, {"10.1.", 15, 6 * kKiB}}, {"10.2.0.1", 1, 6 * kKiB}, 1, "10.0.0.9"},
        {"large heads from two addresses", 96 * kKiB,
         {{"10.0.0.9", 2, 5 * kKiB}, {"10.0.0.1", 2, 30 * kKiB}, {"10.0.0.2", 1, 20 * kKiB}},
         {"10.0.0.2", 1, 40 * kKiB}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heads h(c.limit);
        std::vector<HeadBudget::Head> heads;
        std::unordered_map<std::string, std::size_t> holds;  // by address, before closing
        auto add = [&](const Holding& held, int number) {
            // "10.1." spreads its heads over addresses of their own.
            std::string address = held.address;
            if (address.ends_with('.')) address += "0." + std::to_string(number + 1);
            heads.push_back(h.start(address + "#" + std::to_string(number), address.c_str()));
            holds[address] += held.bytes;
            return heads.back().hold(held.bytes, held.bytes / 2);
        };
        for (const auto& held : c.before) {
            for (int i = 0; i < held.heads; ++i) {
                ASSERT_TRUE(add(held, i));
                *h.now += 10ms;
            }
        }
        ASSERT_TRUE(h.closed.empty());
        const std::size_t share = c.limit / (holds.size() + (holds.contains(c.pushing.address) ? 0 : 1));
        // Closed by its own hold, the head pushing is told so rather than called.
        if (!add(c.pushing, 99)) h.closed.push_back(std::string(c.pushing.address) + "#99");
        EXPECT_EQ(h.closed.size(), c.closed);
        for (const auto& name : h.closed) {
            const std::string address = name.substr(0, name.find('#'));
            EXPECT_GT(holds[address], share) << name << " closed, its address within its share";
            EXPECT_NE(address, c.spared) << name;
        }
        EXPECT_LE(h.budget.held(), c.limit);
    }
}

}  // namespace
}  // namespace vondrik::http
