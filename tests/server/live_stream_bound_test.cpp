// The bound on open live streams: past a user's own, his oldest stream ends for his new one; past
// the total, streams are given up by address first, then by client within the address, and a
// newcomer holding his share of both is refused; a client spread over many addresses gives way
// like an address holding many. Viewers of one owner's links are told apart by address, and are
// refused rather than ending one another's streams.

#include "server/app/live_stream_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

    // Opens "name" for `client` from `address`; false when refused.
    bool open(const std::string& name, const char* address, ClientKey client) {
        auto ticket = bound->admit(ClientKey::peer(address), client, [this, name] { ended.push_back(name); });
        if (!ticket) return false;
        tickets.emplace_back(name, std::move(*ticket));
        return true;
    }
    bool open(const std::string& name, const char* address, std::int64_t user) {
        return open(name, address, ClientKey::user(user));
    }
    bool holds(const std::string& name) const {
        return std::ranges::any_of(tickets, [&](const auto& t) { return t.first == name; }) &&
               std::ranges::find(ended, name) == ended.end();
    }

    std::shared_ptr<LiveStreamBound> bound;
    std::list<std::pair<std::string, LiveStreamBound::Ticket>> tickets;
    std::vector<std::string> ended;
};

TEST(LiveStreamBound, PastABoundTheRightStreamEndsOrTheNewcomerIsRefused) {
    struct Opened {
        std::string name;
        const char* address;
        ClientKey client;
    };
    const auto user = ClientKey::user;
    const ClientKey links = ClientKey::links_of(7);
    struct Case {
        const char* what;
        std::size_t total;
        std::size_t per_client;
        std::vector<Opened> before;
        std::pair<const char*, ClientKey> newcomer;  // address, client
        bool admitted;
        std::vector<std::string> ended;
    };
    const std::vector<Case> cases = {
        {"under both", 4, 2, {{"a1", "x", user(1)}, {"b1", "y", user(2)}}, {"x", user(1)}, true, {}},
        {"past the user's own, counted over his addresses: his oldest ends", 10, 2,
         {{"a1", "x", user(1)}, {"b1", "y", user(2)}, {"a2", "z", user(1)}}, {"w", user(1)}, true, {"a1"}},
        {"past the total: of the address holding the most, its client holding the most gives his oldest", 6, 32,
         {{"c1", "x", user(3)}, {"b1", "x", user(2)}, {"b2", "x", user(2)}, {"d1", "y", user(4)},
          {"e1", "z", user(5)}, {"f1", "z", user(6)}},
         {"n", user(1)}, true, {"b1"}},
        {"a user's dashboards behind an address holding few are not what a crowd of accounts ends", 6, 32,
         {{"u1", "h", user(1)}, {"u2", "h", user(1)}, {"x10", "x", user(10)}, {"x11", "x", user(11)},
          {"x12", "x", user(12)}, {"x13", "x", user(13)}},
         {"n", user(20)}, true, {"x10"}},
        {"another account behind the crowd's address, which holds its share: refused", 6, 32,
         {{"u1", "h", user(1)}, {"u2", "h", user(1)}, {"x10", "x", user(10)}, {"x11", "x", user(11)},
          {"x12", "x", user(12)}, {"x13", "x", user(13)}},
         {"x", user(14)}, false, {}},
        {"his address at its share, he under his of it: its client holding the most gives", 4, 32,
         {{"a1", "x", user(1)}, {"a2", "x", user(1)}, {"b1", "y", user(2)}, {"b2", "y", user(2)}}, {"x", user(3)},
         true, {"a1"}},
        {"at his share of both: his own oldest ends", 4, 32,
         {{"a1", "x", user(1)}, {"b1", "x", user(2)}, {"c1", "y", user(3)}, {"c2", "y", user(3)}}, {"x", user(1)},
         true, {"a1"}},
        {"held evenly, nothing of his own: refused", 3, 3,
         {{"b1", "x", user(2)}, {"c1", "y", user(3)}, {"d1", "z", user(4)}}, {"n", user(1)}, false, {}},
        {"one IPv6 /64 is one address", 4, 32,
         {{"a1", "2001:db8:1:2::1", user(1)}, {"a2", "2001:db8:1:2::1", user(1)}, {"b1", "y", user(2)},
          {"b2", "y", user(2)}},
         {"2001:db8:1:2:ffff::9", user(3)}, true, {"a1"}},
        {"viewers of one owner's links behind one address, past their own: refused", 10, 2,
         {{"v1", "x", links}, {"v2", "x", links}}, {"x", links}, false, {}},
        {"viewers of those links behind another address count apart", 10, 2,
         {{"v1", "x", links}, {"v2", "x", links}}, {"y", links}, true, {}},
        {"past the total, a viewer at his share of both ends no other viewer: refused", 4, 32,
         {{"v1", "x", links}, {"v2", "x", links}, {"b1", "y", user(2)}, {"b2", "y", user(2)}}, {"x", links}, false,
         {}},
        {"past the total, a viewer behind an address holding less ends another address's stream", 4, 32,
         {{"v1", "x", links}, {"b1", "y", user(2)}, {"b2", "y", user(2)}, {"c1", "y", user(3)}}, {"z", links}, true,
         {"b1"}},
        {"past the total, a viewer of links holding more than their share, from another address: refused", 4, 32,
         {{"v1", "x", links}, {"v2", "x", links}, {"v3", "x", links}, {"b1", "y", user(2)}}, {"z", links}, false,
         {}},
        {"one link viewed from many addresses: a new user ends its oldest viewer, not another's dashboards", 8, 32,
         {{"v1", "x1", links}, {"v2", "x2", links}, {"v3", "x3", links}, {"v4", "x4", links}, {"v5", "x5", links},
          {"u1", "h", user(1)}, {"u2", "h", user(1)}, {"u3", "h", user(1)}},
         {"n", user(2)}, true, {"v1"}},
        {"one user's streams spread over many addresses give way like an address holding many", 6, 32,
         {{"a1", "x1", user(1)}, {"a2", "x2", user(1)}, {"a3", "x3", user(1)}, {"a4", "x4", user(1)},
          {"b1", "h", user(2)}, {"b2", "h", user(2)}},
         {"n", user(3)}, true, {"a1"}},
        {"unbounded", 0, 0, {{"a1", "x", user(1)}, {"a2", "x", user(1)}}, {"x", user(1)}, true, {}},
    };
    for (const auto& c : cases) {
        Streams streams(c.total, c.per_client);
        for (const auto& o : c.before) ASSERT_TRUE(streams.open(o.name, o.address, o.client)) << c.what << ": " << o.name;
        ASSERT_TRUE(streams.ended.empty()) << c.what;
        EXPECT_EQ(streams.open("new", c.newcomer.first, c.newcomer.second), c.admitted) << c.what;
        EXPECT_EQ(streams.ended, c.ended) << c.what;
        const std::size_t expected = c.before.size() - c.ended.size() + (c.admitted ? 1 : 0);
        EXPECT_EQ(streams.bound->open_count(), expected) << c.what;
    }
}

// Accounts cost nothing: 48 of them behind four addresses fill the bound and more keep coming, yet
// a user's three dashboards behind his own address stay open, and a new user behind another
// address is served every time.
TEST(LiveStreamBound, ACrowdOfAccountsBehindFewAddressesEndsNoUserBehindAnother) {
    Streams streams(48, kStreamsPerClient);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(streams.open("dashboard" + std::to_string(i), "home", 1));
    const std::vector<const char*> crowd = {"c1", "c2", "c3", "c4"};
    int refused = 0;
    for (int account = 0; account < 68; ++account) {
        if (!streams.open("crowd", crowd[account % 4], 100 + account)) ++refused;
    }
    EXPECT_EQ(streams.bound->open_count(), 48u);
    EXPECT_GT(refused, 0) << "the crowd's addresses hold their share";
    for (int user = 0; user < 6; ++user) {
        const std::string address = "n" + std::to_string(user);
        EXPECT_TRUE(streams.open("newcomer", address.c_str(), 1000 + user)) << user;
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(streams.holds("dashboard" + std::to_string(i))) << i;
    EXPECT_EQ(std::ranges::count(streams.ended, "newcomer"), 0);
}

// Addresses are cheap too: one link viewed from 47 addresses fills the bound, and keeps trying,
// yet a user's three dashboards behind his own address are opened and stay open, and a new user
// behind another address is served every time.
TEST(LiveStreamBound, OneLinkViewedFromManyAddressesEndsNoUserBehindAnother) {
    Streams streams(48, kStreamsPerClient);
    const ClientKey links = ClientKey::links_of(7);
    // One viewer from each of the 47 addresses; how many were refused.
    const auto view = [&] {
        int refused = 0;
        for (int v = 0; v < 47; ++v) {
            const std::string address = "v" + std::to_string(v);
            if (!streams.open("viewer", address.c_str(), links)) ++refused;
        }
        return refused;
    };
    EXPECT_EQ(view(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(streams.open("dashboard" + std::to_string(i), "home", 1));
    EXPECT_EQ(view(), 47) << "the links hold far beyond their share: their viewers are refused";
    for (int user = 0; user < 6; ++user) {
        const std::string address = "n" + std::to_string(user);
        EXPECT_TRUE(streams.open("newcomer", address.c_str(), 1000 + user)) << user;
        EXPECT_EQ(view(), 47);
    }
    EXPECT_EQ(streams.bound->open_count(), 48u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(streams.holds("dashboard" + std::to_string(i))) << i;
    EXPECT_EQ(std::ranges::count(streams.ended, "newcomer"), 0);
}

// A stream counts against its user from whatever address, until its ticket goes; one ended for
// another is uncounted at once, and its ticket going later gives nothing back twice.
TEST(LiveStreamBound, StreamsCountUntilTheyEndAndEndedOnesOnce) {
    Streams streams(3, 2);
    ASSERT_TRUE(streams.open("a1", "x", 1));
    ASSERT_TRUE(streams.open("a2", "y", 1));
    ASSERT_TRUE(streams.open("a3", "x", 1));
    EXPECT_EQ(streams.ended, std::vector<std::string>{"a1"});
    EXPECT_EQ(streams.bound->open_count(), 2u);
    streams.tickets.pop_front();  // a1's stream ends now that it was told to
    EXPECT_EQ(streams.bound->open_count(), 2u);
    ASSERT_TRUE(streams.open("b1", "z", 2));
    EXPECT_EQ(streams.bound->open_count(), 3u);
    streams.tickets.pop_back();  // b1 leaves
    EXPECT_EQ(streams.bound->open_count(), 2u);
    EXPECT_TRUE(streams.open("c1", "w", 3));
    EXPECT_EQ(streams.ended, std::vector<std::string>{"a1"});
}

}  // namespace
}  // namespace vondrik
