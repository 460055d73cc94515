// The bound on request heads still arriving: past it, the address holding the most gives first,
// and of its heads those that stopped before those still arriving, each idle longest first.

#include "server/http/head_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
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

// Three heads sent most of their bytes at once and stalled, and a connection waits idle, while a
// head that began with them goes on arriving at 20 KiB a second. Past the bound, the idle
// connection goes first, then the stalled heads, and the steady head is never closed.
TEST(HeadBudget, PastTheBoundTheHeadsIdleLongestAreClosed) {
    Heads h(100 * kKiB);
    auto steady = h.start("steady", "10.0.0.1");
    ASSERT_TRUE(steady.hold(2 * kKiB, 0));
    auto idle = h.start("idle", "10.0.0.1");
    ASSERT_TRUE(idle.hold(2 * kKiB, 0));
    std::vector<HeadBudget::Head> stalled;
    for (const char* name : {"stalled 1", "stalled 2", "stalled 3"}) {
        stalled.push_back(h.start(name, "10.0.0.1"));
        ASSERT_TRUE(stalled.back().hold(20 * kKiB, 18 * kKiB));
    }
    std::size_t received = 0;
    for (int step = 1; step <= 30; ++step) {
        *h.now += 100ms;
        received += 2 * kKiB;
        ASSERT_TRUE(steady.hold(received + 2 * kKiB, received)) << "at step " << step;
    }
    EXPECT_EQ(h.closed, (std::vector<std::string>{"idle", "stalled 1", "stalled 2"}));
    EXPECT_LE(h.budget.held(), 100 * kKiB);
    EXPECT_FALSE(stalled[0].hold(20 * kKiB, 18 * kKiB)) << "a closed head stops reading";

    // A minute on, the first head stalled too; a kept-alive connection that waited all that time
    // and now receives its next head quickly is judged from that head's first byte.
    auto next = h.start("next", "10.0.0.1");
    ASSERT_TRUE(next.hold(2 * kKiB, 0));
    *h.now += 60s;
    next.restart();
    EXPECT_TRUE(next.hold(40 * kKiB, 38 * kKiB));
    EXPECT_EQ(h.closed, (std::vector<std::string>{"idle", "stalled 1", "stalled 2", "stalled 3", "steady"}));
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
// arriving at a human pace (2 KiB every 100 ms, over 3 s). Judged by bytes a second, every burst
// younger than 3 s was ahead of the steady head; judged by idle time, the bursts are closed, the
// oldest first, and the steady head never is.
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

}  // namespace
}  // namespace vondrik::http
