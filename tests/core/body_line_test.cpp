#include "core/ingest/body_line.hpp"
#include "core/ingest/ingest_queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vondrik {
namespace {

// The room of one line cannot be handed to the other.
template <class Line, class Room>
concept SendsInto = requires(Line& line, EnvelopeBatch batch, Room room) { line.send(std::move(batch), std::move(room)); };
template <class Room>
concept StepsIn = requires(BodyLine& line, Room& room) { line.try_step(room, 1); };
static_assert(SendsInto<IngestQueue, IngestQueue::Reservation>);
static_assert(!SendsInto<IngestQueue, BodyLine::Room>);
static_assert(StepsIn<BodyLine::Room>);
static_assert(!StepsIn<IngestQueue::Reservation>);
static_assert(!std::is_constructible_v<IngestQueue::Reservation, BodyLine::Room>);

// Bodies a test opens by name, and what their waiting steps were told, in order ("!name" when
// refused). Callbacks run on the test's thread: it is the one that frees room.
struct Bodies {
    explicit Bodies(BodyLine& l) : line(l) {}
    void open(const std::string& name, std::int64_t user, std::size_t length) {
        rooms.insert_or_assign(name, line.open(ClientKey::user(user), length));
    }
    bool step(const std::string& name, std::size_t bytes) { return line.try_step(rooms.at(name), bytes); }
    std::uint64_t wait(const std::string& name, std::size_t bytes) {
        return line.async_step(rooms.at(name), bytes, [this, name](bool taken) { told.push_back(taken ? name : "!" + name); });
    }
    BodyLine& line;
    std::map<std::string, BodyLine::Room> rooms;
    std::vector<std::string> told;
};
using Told = std::vector<std::string>;

// A body holds what its steps took, not what it declares; a user's share counts the lengths its
// begun bodies declare, so its next body waits while others go in, until one of its own is given
// back whole.
TEST(BodyLine, BodiesHoldTheirStepsAndAUsersShareCountsWhatItsBodiesDeclare) {
    BodyLine line(4000, 1000);  // a share is 1000
    Bodies b(line);
    b.open("a1", 1, 600);
    b.open("a2", 1, 600);
    b.open("x", 2, 600);
    EXPECT_TRUE(b.step("a1", 100));
    EXPECT_EQ(line.bytes(), 100u);
    EXPECT_FALSE(b.step("a2", 100));  // 600 + 600 declared is past a's share
    b.wait("a2", 100);
    EXPECT_FALSE(line.contended());  // it waits for its own user's room, not for anybody's
    EXPECT_TRUE(b.told.empty());
    b.wait("x", 100);
    EXPECT_EQ(b.told, Told{"x"});
    EXPECT_TRUE(b.step("a1", 500));  // a begun body steps on within what it declared
    EXPECT_EQ(line.bytes(), 700u);
    b.rooms.erase("a1");
    EXPECT_EQ(b.told, (Told{"x", "a2"}));
    EXPECT_EQ(line.bytes(), 200u);
    EXPECT_FALSE(line.contended());
}

// Bodies begun after the first take steps only while more than the largest body is left, so
// the first can always be read to its end, ahead of any waiting step; once it is read the next
// begun may, and room given back lets the others on. Bodies under way go before new ones.
TEST(BodyLine, TheBodyBegunFirstCanAlwaysFinish) {
    BodyLine line(4000, 1000);  // 3000 for bodies after the first
    Bodies b(line);
    for (const auto& [name, client] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) {
        b.open(name, client, 1000);
        EXPECT_TRUE(b.step(name, name == std::string("d") ? 300 : 900)) << name;
    }
    EXPECT_EQ(line.bytes(), 3000u);
    b.wait("b", 100);
    b.wait("c", 100);
    EXPECT_TRUE(b.told.empty());
    EXPECT_TRUE(line.contended());
    EXPECT_TRUE(b.step("a", 100));  // from the room kept for it, though others wait
    EXPECT_EQ(line.bytes(), 3100u);

    line.finish(b.rooms.at("a"));
    EXPECT_EQ(b.told, Told{"b"});  // b is the first still being read now
    b.open("e", 5, 100);
    b.wait("e", 100);  // a new body waits while c does
    b.rooms.erase("a");
    EXPECT_EQ(b.told, (Told{"b", "c", "e"}));
    EXPECT_EQ(line.bytes(), 2400u);
    EXPECT_FALSE(line.contended());
}

// Closing refuses the waiting steps and every first step from then on; a body under way still
// takes a step that fits at once. A step taken out of the line is never told.
TEST(BodyLine, CloseRefusesWaitersAndNewBodies) {
    BodyLine line(4000, 1000);
    Bodies b(line);
    b.open("under way", 1, 1000);
    b.open("fill", 2, 1000);
    b.open("waits", 3, 1000);
    b.open("leaves", 4, 1000);
    b.open("late", 5, 1000);
    ASSERT_TRUE(b.step("under way", 100));
    ASSERT_TRUE(b.step("fill", 2900));
    b.wait("waits", 100);
    const auto leaves = b.wait("leaves", 100);
    EXPECT_TRUE(line.cancel_step(leaves));
    EXPECT_FALSE(line.cancel_step(leaves));
    EXPECT_EQ(line.waiting(), 1u);

    line.close();
    EXPECT_EQ(b.told, Told{"!waits"});
    EXPECT_FALSE(b.step("late", 1));
    b.wait("late", 1);
    EXPECT_EQ(b.told, (Told{"!waits", "!late"}));
    EXPECT_TRUE(b.step("under way", 100));
    EXPECT_EQ(line.bytes(), 3100u);
    b.rooms.clear();
    EXPECT_EQ(line.bytes(), 0u);
}

}  // namespace
}  // namespace vondrik
