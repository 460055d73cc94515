// Who gives way when a shared room is full: the address holding the most beyond its share to a
// newcomer whose address holds less than its share (or, counted so, a client spread over many
// addresses), then within the newcomer's address the client holding the most, then the newcomer
// itself; never a holder with nothing to give, nor one within its share.

#include "core/util/ranked_clients.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vondrik {
namespace {

// Addresses "a".."z" and users 1.. as clients.
AddressShares::Holder holder(const char* address, std::int64_t user) {
    // A holder pairs a peer address key with a numbered user's client key.
    return {ClientKey::peer(address), ClientKey::user(user)};
}

// Each case fills AddressShares with what address and user pairs hold, then asks who gives way
// when the given newcomer needs room in a shared room of the given size.
TEST(AddressShares, AFullRoomIsGivenUpByAddressFirstThenByClient) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, std::int64_t, std::size_t>> held;  // address, user, amount
        std::pair<const char*, std::int64_t> asking;
        std::size_t room;
        std::set<std::pair<std::string, std::int64_t>> cannot_give;
        std::optional<std::pair<const char*, std::int64_t>> gives;
    };
    // First case: a holds 2 + 1 = 3 and b holds 5 + 1 = 6, so b is the address holding the most,
    // and within b user 3 (5) holds more than user 4 (1).
    const std::vector<Case> cases = {
        {"a new address: the address holding the most, its client holding the most",
         {{"a", 1, 2}, {"a", 2, 1}, {"b", 3, 5}, {"b", 4, 1}}, {"n", 9}, 9, {}, std::pair{"b", 3}},
        {"many clients of one each behind few addresses: one of the most's",
         {{"a", 1, 1}, {"a", 2, 1}, {"a", 3, 1}, {"b", 4, 1}, {"b", 5, 1}}, {"n", 9}, 5, {}, std::pair{"a", 1}},
        {"a few of a user's own behind an address holding few are not touched",
         {{"a", 1, 3}, {"b", 2, 1}, {"b", 3, 1}, {"b", 4, 1}, {"b", 5, 1}, {"b", 6, 1}}, {"n", 9}, 8, {},
         std::pair{"b", 2}},
        {"the most has nothing to give: the next address down",
         {{"a", 1, 4}, {"b", 2, 3}, {"c", 3, 1}}, {"n", 9}, 8, {{"a", 1}}, std::pair{"b", 2}},
        {"one above the newcomer's address only: within his address instead",
         {{"a", 1, 3}, {"b", 4, 3}, {"n", 2, 2}}, {"n", 3}, 9, {}, std::pair{"n", 2}},
        {"his address at its share: the client of it holding the most",
         {{"a", 1, 2}, {"n", 2, 2}}, {"n", 3}, 4, {}, std::pair{"n", 2}},
        {"his address at its share, he at his: his own",
         {{"a", 1, 2}, {"n", 2, 1}, {"n", 3, 1}}, {"n", 3}, 4, {}, std::pair{"n", 3}},
        {"held evenly, nothing of his own: nobody",
         {{"a", 1, 1}, {"b", 2, 1}, {"c", 3, 1}}, {"n", 9}, 3, {}, std::nullopt},
        {"his own cannot give either: nobody",
         {{"a", 1, 2}, {"n", 2, 2}}, {"n", 2}, 4, {{"n", 2}}, std::nullopt},
        {"a newcomer of another client at a crowded address holds his share: nobody",
         {{"a", 1, 1}, {"a", 2, 1}, {"a", 3, 1}, {"b", 4, 1}}, {"a", 9}, 4, {}, std::nullopt},
        {"only an address within its share could give: nobody",
         {{"a", 1, 48}, {"b", 2, 48}, {"c", 3, 48}, {"f", 4, 18}, {"d", 5, 30}}, {"g", 9}, 192,
         {{"a", 1}, {"b", 2}, {"c", 3}, {"f", 4}}, std::nullopt},
        {"only a client within his share of his address could give: nobody",
         {{"a", 1, 4}, {"n", 2, 6}, {"n", 3, 2}}, {"n", 4}, 12, {{"n", 2}}, std::nullopt},
    };
    for (const auto& c : cases) {
        AddressShares shares;
        for (const auto& [address, user, amount] : c.held) shares.add(holder(address, user), amount);
        // The 1 is passed through unchanged; the callback decides whether a candidate can actually
        // give, and the ranking moves on when it refuses.
        const auto gives = shares.who_gives_way(holder(c.asking.first, c.asking.second), c.room, 1,
                                                [&](const AddressShares::Giver& g) {
                                                    const AddressShares::Holder& h = g.holder;
                                                    // A holder with nothing held is refused, which
                                                    // matches the rule that nobody with nothing to give
                                                    // gives way.
                                                    if (shares.held(h) == 0) return false;
                                                    for (const auto& [address, user] : c.cannot_give)
                                                        if (h == holder(address.c_str(), user)) return false;
                                                    return true;
                                                });
        ASSERT_EQ(gives.has_value(), c.gives.has_value()) << c.what;
        if (gives) {
            // Built without the true flag, these shares never name a giver counted over all
            // addresses, so anywhere must be false in every case.
            EXPECT_TRUE(gives->holder == holder(c.gives->first, c.gives->second) && !gives->anywhere) << c.what;
        }
    }
}

// Ranked by client over all his addresses too, a client spread over many addresses gives way like
// an address holding many, and many clients behind one address still give way by address first.
TEST(AddressShares, AClientSpreadOverManyAddressesGivesWayLikeAnAddressHoldingMany) {
    // One client key is used at many addresses below, holding one at each of them.
    const ClientKey links = ClientKey::links_of(7);
    const auto user = ClientKey::user;
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, ClientKey, std::size_t>> held;  // address, client, amount
        std::pair<const char*, ClientKey> asking;
        std::size_t room;
        // The address (empty: over all his addresses) and the client that gives, if any.
        std::optional<std::pair<std::string, ClientKey>> gives;
    };
    std::vector<std::tuple<std::string, ClientKey, std::size_t>> one_link_everywhere = {{"h", user(1), 3}};
    // User 1 holds 3 at h; the links client holds 1 at each of x0 to x11. That is 12 in all, the
    // most of anyone when counted over addresses, but only 1 at any single address.
    for (int i = 0; i < 12; ++i) one_link_everywhere.emplace_back("x" + std::to_string(i), links, 1);
    const std::vector<Case> cases = {
        {"one link viewed from many addresses: its owner's oldest, not the user's few", one_link_everywhere,
         {"n", user(2)}, 15, std::pair{std::string(), links}},
        {"a viewer of that link from another address: nobody", one_link_everywhere, {"x99", links}, 15, std::nullopt},
        {"the user with a few behind his address opens one more: the link's oldest", one_link_everywhere,
         {"h", user(1)}, 15, std::pair{std::string(), links}},
        {"the user asks again beside a link at its share: his own",
         {{"h", user(1), 3}, {"x0", links, 1}, {"x1", links, 1}, {"x2", links, 1}}, {"h", user(1)}, 6,
         std::pair{std::string("h"), user(1)}},
        {"a client at his share over his addresses: the address holding the most beyond its share",
         {{"h", user(1), 4}, {"x0", links, 1}, {"x1", links, 1}}, {"n", user(2)}, 6, std::pair{std::string("h"), user(1)}},
        {"an account behind a crowd's address ends no user's few behind his own: nobody",
         {{"h", user(1), 3}, {"a", user(10), 1}, {"a", user(11), 1}, {"b", user(12), 1}, {"b", user(13), 1},
          {"b", user(14), 1}, {"c", user(15), 1}},
         {"a", user(16)}, 9, std::nullopt},
        {"many accounts behind one address: by address first",
         {{"a", user(10), 1}, {"a", user(11), 1}, {"a", user(12), 1}, {"a", user(13), 1}, {"a", user(14), 1},
          {"a", user(15), 1}, {"h", user(1), 2}},
         {"n", user(2)}, 8, std::pair{std::string("a"), user(10)}},
    };
    for (const auto& c : cases) {
        // true also counts each client over all its addresses, which held_anywhere reads and which
        // lets a giver come back with anywhere set.
        AddressShares shares(true);
        for (const auto& [address, client, amount] : c.held) shares.add({ClientKey::peer(address), client}, amount);
        const AddressShares::Holder asking{ClientKey::peer(c.asking.first), c.asking.second};
        const auto gives = shares.who_gives_way(asking, c.room, 1, [&](const AddressShares::Giver& g) {
            // A giver flagged anywhere is judged by its client's total over all addresses, and any
            // other giver by what that one holder has.
            return g.anywhere ? shares.held_anywhere(g.holder.client) > 0 : shares.held(g.holder) > 0;
        });
        ASSERT_EQ(gives.has_value(), c.gives.has_value()) << c.what;
        if (!gives) continue;
        // An empty expected address stands for a give-way counted over all the client's addresses,
        // so no address is compared for it.
        EXPECT_EQ(gives->anywhere, c.gives->first.empty()) << c.what;
        EXPECT_EQ(gives->holder.client, c.gives->second) << c.what;
        if (!gives->anywhere) {
            EXPECT_EQ(gives->holder.address, ClientKey::peer(c.gives->first)) << c.what;
        }
    }
}

// What is taken away leaves the rankings as if it had never been added.
TEST(AddressShares, RankingsFollowWhatIsAddedAndTakenAway) {
    AddressShares shares;
    // a holds 3 + 1 = 4 and b holds 2, so a ranks first until 3 is taken from (a, 1), which leaves
    // a with 1 and puts b first.
    shares.add(holder("a", 1), 3);
    shares.add(holder("a", 2), 1);
    shares.add(holder("b", 3), 2);
    EXPECT_EQ(shares.held(ClientKey::peer("a")), 4u);
    EXPECT_EQ(shares.ranked().begin()->second, ClientKey::peer("a"));
    shares.take_away(holder("a", 1), 3);
    EXPECT_EQ(shares.held(holder("a", 1)), 0u);
    EXPECT_EQ(shares.ranked().begin()->second, ClientKey::peer("b"));
    ASSERT_NE(shares.ranked(ClientKey::peer("a")), nullptr);
    EXPECT_EQ(shares.ranked(ClientKey::peer("a"))->size(), 1u);
    shares.take_away(holder("a", 2), 1);
    // Once an address's last holding is taken away, the address and its ranking of clients are
    // dropped rather than kept at zero.
    EXPECT_EQ(shares.addresses(), 1u);
    EXPECT_EQ(shares.ranked(ClientKey::peer("a")), nullptr);
    EXPECT_EQ(shares.ranked().size(), 1u);

    AddressShares across(true);
    // User 1's 2 at a and 3 at b sum to 5 when counted anywhere, and each take_away lowers that
    // total by what it removes.
    across.add(holder("a", 1), 2);
    across.add(holder("b", 1), 3);
    EXPECT_EQ(across.held_anywhere(ClientKey::user(1)), 5u);
    across.take_away(holder("b", 1), 3);
    EXPECT_EQ(across.held_anywhere(ClientKey::user(1)), 2u);
    across.take_away(holder("a", 1), 2);
    EXPECT_EQ(across.held_anywhere(ClientKey::user(1)), 0u);
}

}  // namespace
}  // namespace vondrik
