// Who gives way when a shared room is full: the address holding the most to a newcomer whose
// address holds less than its share, then within the newcomer's address the client holding the
// most, then the newcomer itself; never a holder with nothing to give.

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
    return {ClientKey::peer(address), ClientKey::user(user)};
}

TEST(AddressShares, AFullRoomIsGivenUpByAddressFirstThenByClient) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, std::int64_t, std::size_t>> held;  // address, user, amount
        std::pair<const char*, std::int64_t> asking;
        std::size_t room;
        std::set<std::pair<std::string, std::int64_t>> cannot_give;
        std::optional<std::pair<const char*, std::int64_t>> gives;
    };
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
    };
    for (const auto& c : cases) {
        AddressShares shares;
        for (const auto& [address, user, amount] : c.held) shares.add(holder(address, user), amount);
        const auto gives = shares.who_gives_way(holder(c.asking.first, c.asking.second), c.room, 1,
                                                [&](const AddressShares::Holder& h) {
                                                    if (shares.held(h) == 0) return false;
                                                    for (const auto& [address, user] : c.cannot_give)
                                                        if (h == holder(address.c_str(), user)) return false;
                                                    return true;
                                                });
        ASSERT_EQ(gives.has_value(), c.gives.has_value()) << c.what;
        if (gives) {
            EXPECT_TRUE(*gives == holder(c.gives->first, c.gives->second)) << c.what;
        }
    }
}

// What is taken away leaves the rankings as if it had never been added.
TEST(AddressShares, RankingsFollowWhatIsAddedAndTakenAway) {
    AddressShares shares;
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
    EXPECT_EQ(shares.addresses(), 1u);
    EXPECT_EQ(shares.ranked(ClientKey::peer("a")), nullptr);
    EXPECT_EQ(shares.ranked().size(), 1u);
}

}  // namespace
}  // namespace vondrik
