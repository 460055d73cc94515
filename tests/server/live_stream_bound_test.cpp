// The bound on open live streams: past a client's own, its oldest stream ends for its new one;
// past the total, the client holding the most gives way to one holding less than its share, else
// the newcomer's own oldest ends, else it is refused.

#include "server/app/live_stream_bound.hpp"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vondrik {
namespace {

struct Streams {
    Streams(std::size_t total, std::size_t per_client) : bound(std::make_shared<LiveStreamBound>(total, per_client)) {}

    // Opens "name" for user `user`; false when refused.
    bool open(const std::string& name, std::int64_t user) {
        auto ticket = bound->admit(ClientKey::user(user), [this, name] { ended.push_back(name); });
        if (!ticket) return false;
        tickets.emplace_back(name, std::move(*ticket));
        return true;
    }

    std::shared_ptr<LiveStreamBound> bound;
    std::list<std::pair<std::string, LiveStreamBound::Ticket>> tickets;
    std::vector<std::string> ended;
};

TEST(LiveStreamBound, PastABoundTheRightStreamEndsOrTheNewcomerIsRefused) {
    struct Case {
        const char* what;
        std::size_t total;
        std::size_t per_client;
        std::vector<std::pair<std::string, std::int64_t>> before;  // stream, its user
        std::int64_t newcomer;
        bool admitted;
        std::vector<std::string> ended;
    };
    const std::vector<Case> cases = {
        {"under both", 4, 2, {{"a1", 1}, {"b1", 2}}, 1, true, {}},
        {"past the user's own: his oldest ends", 10, 2, {{"a1", 1}, {"b1", 2}, {"a2", 1}}, 1, true, {"a1"}},
        {"past the total: the user holding the most gives his oldest", 4, 4,
         {{"b1", 2}, {"c1", 3}, {"b2", 2}, {"b3", 2}}, 1, true, {"b1"}},
        {"past the total at his share: his own oldest ends", 4, 4, {{"a1", 1}, {"b1", 2}, {"a2", 1}, {"b2", 2}}, 1,
         true, {"a1"}},
        {"past the total, held evenly and nothing of his own: refused", 3, 3, {{"b1", 2}, {"c1", 3}, {"d1", 4}}, 1,
         false, {}},
        {"unbounded", 0, 0, {{"a1", 1}, {"a2", 1}}, 1, true, {}},
    };
    for (const auto& c : cases) {
        Streams streams(c.total, c.per_client);
        for (const auto& [name, user] : c.before) ASSERT_TRUE(streams.open(name, user)) << c.what << ": " << name;
        ASSERT_TRUE(streams.ended.empty()) << c.what;
        EXPECT_EQ(streams.open("new", c.newcomer), c.admitted) << c.what;
        EXPECT_EQ(streams.ended, c.ended) << c.what;
        const std::size_t expected = c.before.size() - c.ended.size() + (c.admitted ? 1 : 0);
        EXPECT_EQ(streams.bound->open_count(), expected) << c.what;
    }
}

// A stream counts against its user from whatever address, until its ticket goes; one ended for
// another is uncounted at once, and its ticket going later gives nothing back twice.
TEST(LiveStreamBound, StreamsCountUntilTheyEndAndEndedOnesOnce) {
    Streams streams(3, 2);
    ASSERT_TRUE(streams.open("a1", 1));
    ASSERT_TRUE(streams.open("a2", 1));
    ASSERT_TRUE(streams.open("a3", 1));
    EXPECT_EQ(streams.ended, std::vector<std::string>{"a1"});
    EXPECT_EQ(streams.bound->open_count(), 2u);
    streams.tickets.pop_front();  // a1's stream ends now that it was told to
    EXPECT_EQ(streams.bound->open_count(), 2u);
    ASSERT_TRUE(streams.open("b1", 2));
    EXPECT_EQ(streams.bound->open_count(), 3u);
    streams.tickets.pop_back();  // b1 leaves
    EXPECT_EQ(streams.bound->open_count(), 2u);
    EXPECT_TRUE(streams.open("c1", 3));
    EXPECT_EQ(streams.ended, std::vector<std::string>{"a1"});
}

}  // namespace
}  // namespace vondrik
