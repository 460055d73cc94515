#include "core/util/fair_room.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vondrik {
namespace {

using Told = std::vector<std::string>;

// A room whose waiters are names; what each was let in with, in order.
struct Room {
    Room(std::size_t bytes, std::size_t places, std::size_t share_bytes, std::size_t share_places,
         std::size_t small_slice = 0)
        : room(bytes, places, share_bytes, share_places, small_slice) {}

    std::uint64_t wait(const std::string& name, std::int64_t user, std::size_t bytes, std::size_t places = 1,
                       bool small = false) {
        const auto ticket = room.wait(ClientKey::user(user), RoomAsk{bytes, places, bytes, small}, name);
        admit();
        return ticket;
    }
    void give_back(const std::string& name) {
        const auto& [client, ask] = held.at(name);
        room.unhold(client, ask);
        held.erase(name);
        admit();
    }
    void admit() {
        room.admit([&](ClientKey client, const RoomAsk& ask, std::string name) {
            told.push_back(name);
            held.emplace(name, std::pair{client, ask});
        });
    }

    FairRoom<std::string> room;
    Told told;
    std::map<std::string, std::pair<ClientKey, RoomAsk>> held;
};

// Waiting clients take turns, so one with many waiting lets another's single one in after at
// most one of its own; and a client holding its share (a quarter of the bytes or of the places)
// lets the others pass until it gives some back.
TEST(FairRoom, ClientsTakeTurnsAndHoldAtMostTheirShare) {
    Room r(1000, 100, 250, 25);
    r.wait("fill", 9, 1000);
    for (const char* id : {"a1", "a2", "a3"}) r.wait(id, 1, 100);
    r.wait("b1", 2, 100);
    EXPECT_EQ(r.told, Told{"fill"});
    r.give_back("fill");
    // Turns: a1, then b1, then a's again up to its share of 250 bytes.
    EXPECT_EQ(r.told, (Told{"fill", "a1", "b1", "a2"}));
    r.wait("b2", 2, 100);
    EXPECT_EQ(r.told.back(), "b2");  // passes a3, which waits for a to give some back
    r.give_back("a1");
    EXPECT_EQ(r.told.back(), "a3");

    // Places count as bytes do: four is a quarter of 16.
    Room places(1'000'000, 16, 250'000, 4);
    for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) places.wait(id, 1, 1);
    places.wait("b1", 2, 1);
    EXPECT_EQ(places.told, (Told{"a1", "a2", "a3", "a4", "b1"}));
    // A client holding nothing may take more than its share, as one request alone always may.
    places.wait("c1", 3, 900'000);
    EXPECT_EQ(places.told.back(), "c1");
}

// A waiter that does not fit keeps those whose turns come after it waiting, so that it goes first
// once room frees; one asking for more than a share lets them pass instead, as does one whose
// client holds its share. Anything fits into a room that holds nothing.
TEST(FairRoom, AWaiterThatDoesNotFitStopsTheLineUnlessItAsksForMoreThanAShare) {
    Room r(1000, 100, 400, 25);
    r.wait("a", 1, 800);
    r.wait("b", 2, 300);    // 200 left: waits, and so do those after it
    r.wait("c", 3, 300);
    EXPECT_EQ(r.told, Told{"a"});
    r.wait("d", 4, 100);    // asks less: its turn comes before b's, and it fits
    EXPECT_EQ(r.told, (Told{"a", "d"}));
    EXPECT_EQ(r.room.waiting(), 2u);
    r.give_back("a");
    EXPECT_EQ(r.told, (Told{"a", "d", "b", "c"}));

    r.wait("big", 5, 700);  // more than a share and more than is left: set aside
    r.wait("e", 6, 100);
    EXPECT_EQ(r.told.back(), "e");
    for (const char* name : {"b", "c", "d", "e"}) r.give_back(name);
    EXPECT_EQ(r.told.back(), "big");

    // A waiter taken out of the line is never let in.
    const auto ticket = r.wait("f", 7, 400);
    EXPECT_EQ(r.room.cancel(ticket)->second, "f");
    EXPECT_FALSE(r.room.cancel(ticket));
    r.give_back("big");
    EXPECT_EQ(r.told.back(), "big");
    EXPECT_EQ(r.room.bytes(), 0u);
    r.wait("huge", 8, 5000);  // larger than the bound, into an empty room
    EXPECT_EQ(r.told.back(), "huge");
}

// Turns are weighed by the bytes asked, and a client that comes with a waiter is tagged as if it
// had been served up to now: however many clients wait, a newcomer waits, of each, for at most
// as much as it asks itself. So one asking less than the others is let in next, and one asking
// as much is let in within the round under way, not behind every backlog.
TEST(FairRoom, ANewcomerIsServedWithinOneTurnHoweverManyClientsWait) {
    Room r(1000, 1000, 1000, 1000);
    r.wait("fill", 99, 1000);
    for (int client = 1; client <= 50; ++client)
        for (int k = 0; k < 3; ++k) r.wait("c" + std::to_string(client) + "_" + std::to_string(k), client, 100);
    r.give_back("fill");
    ASSERT_EQ(r.told.size(), 11u);  // fill, then the first waiters of ten clients
    EXPECT_EQ(r.told.back(), "c10_0");

    r.wait("light", 100, 10);
    r.give_back("c1_0");
    EXPECT_EQ(r.told.back(), "light");

    // One asking as much as the others goes before any client's second turn.
    r.wait("newcomer", 101, 100);
    for (std::size_t freed = 2; freed <= 60 && r.told.back() != "newcomer"; ++freed) r.give_back(std::string(r.told[freed]));
    ASSERT_EQ(r.told.back(), "newcomer");
    for (const auto& name : r.told) EXPECT_EQ(name.find("_1"), std::string::npos) << name;
}

// Large asks leave the last slice of the bytes to small ones: however many large ones wait, a
// small one is let in at once while the slice has room.
TEST(FairRoom, LargeAsksLeaveTheLastSliceToSmallOnes) {
    Room r(1000, 100, 1000, 100, 100);
    for (int client = 1; client <= 10; ++client) r.wait("large" + std::to_string(client), client, 300);
    EXPECT_EQ(r.told, (Told{"large1", "large2", "large3"}));  // 900: the fourth would take the slice
    r.wait("small", 20, 60, 1, true);
    r.wait("small too", 21, 60, 1, true);  // 40 left
    EXPECT_EQ(r.told, (Told{"large1", "large2", "large3", "small"}));
    r.give_back("large1");
    EXPECT_EQ(r.told.back(), "small too");  // before the large ones, its ask being less
}

}  // namespace
}  // namespace vondrik
