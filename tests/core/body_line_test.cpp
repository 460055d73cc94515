#include "core/ingest/body_line.hpp"
#include "core/ingest/ingest_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <tuple>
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
// the line closed first, "-name" when refused at once). Callbacks run on the test's thread: it is
// the one that frees room.
struct Bodies {
    explicit Bodies(BodyLine& l) : line(l) {}
    void open(const std::string& name, std::int64_t user, std::size_t length) {
        rooms.insert_or_assign(name, line.open(ClientKey::user(user), length));
    }
    bool step(const std::string& name, std::size_t bytes) { return line.try_step(rooms.at(name), bytes); }
    std::uint64_t wait(const std::string& name, std::size_t bytes) {
        return line.async_step(rooms.at(name), bytes, [this, name](BodyLine::StepOutcome outcome) {
            using enum BodyLine::StepOutcome;
            told.push_back(outcome == Taken ? name : (outcome == Closed ? "!" : "-") + name);
        });
    }
    BodyLine& line;
    std::map<std::string, BodyLine::Room> rooms;
    std::vector<std::string> told;
};
using Told = std::vector<std::string>;

// A body holds what its steps took, not what it declares, and a user's share counts what its
// bodies hold or wait for, each at least one step: its next body is refused at once, and its
// bodies' later steps wait while others go in, until what it holds leaves room in its share.
TEST(BodyLine, BodiesHoldTheirStepsAndAUsersShareCountsWhatItsBodiesHold) {
    BodyLine line(40000, 10000, 1000);  // a share is 10000, a step 1000
    Bodies b(line);
    for (int i = 0; i < 10; ++i) {
        const std::string name = "a" + std::to_string(i);
        b.open(name, 1, 60000);
        EXPECT_TRUE(b.step(name, 1000)) << name;  // what it holds counts, not the 60000 it declares
    }
    EXPECT_EQ(line.bytes(), 10000u);
    b.open("a10", 1, 60000);
    EXPECT_FALSE(b.step("a10", 1000));
    EXPECT_EQ(b.wait("a10", 1000), 0u);
    EXPECT_EQ(b.told, Told{"-a10"}) << "not kept waiting for room its user may not take";
    EXPECT_EQ(line.waiting(), 0u);
    b.open("x", 2, 60000);
    b.wait("x", 1000);
    EXPECT_EQ(b.told, (Told{"-a10", "x"}));
    b.wait("a1", 1000);  // a later step waits within the share
    EXPECT_FALSE(line.contended());  // it waits for its own user's room, not for anybody's
    b.wait("a10", 1000);
    EXPECT_EQ(b.told, (Told{"-a10", "x", "-a10"})) << "a later step past the share keeps a new body out";

    b.rooms.erase("a2");  // 9000 held and 1000 waited for
    EXPECT_EQ(b.told, (Told{"-a10", "x", "-a10", "a1"}));
    EXPECT_EQ(line.bytes(), 11000u);
    b.rooms.erase("a3");
    b.wait("a10", 1000);
    EXPECT_EQ(b.told.back(), "a10");
    EXPECT_EQ(line.bytes(), 11000u);

    // A body taking less than a step counts a step in its share.
    for (int i = 0; i < 10; ++i) {
        const std::string name = "c" + std::to_string(i);
        b.open(name, 3, 60000);
        EXPECT_TRUE(b.step(name, 1)) << name;
    }
    b.open("c10", 3, 60000);
    EXPECT_FALSE(b.step("c10", 1));
    b.wait("c10", 1);
    EXPECT_EQ(b.told.back(), "-c10");
    EXPECT_EQ(line.bytes(), 11010u);
    b.rooms.clear();
    EXPECT_EQ(line.bytes(), 0u);
    EXPECT_FALSE(line.contended());
}

// Of the bodies being read, the one closest to done (not the oldest) may take its steps from the
// room kept for it, though others wait; once it is read the next closest may, and room given back
// lets the others on. A body holding all it declares needs no privilege.
TEST(BodyLine, TheBodyClosestToDoneCanAlwaysFinish) {
    BodyLine line(4000, 1000);  // 3000 for all but the body closest to done
    Bodies b(line);
    for (const auto& [name, client, first] : {std::tuple{"a", 1, 300}, {"b", 2, 900}, {"c", 3, 900}, {"d", 4, 900}}) {
        b.open(name, client, 1000);
        EXPECT_TRUE(b.step(name, static_cast<std::size_t>(first))) << name;
    }
    EXPECT_EQ(line.bytes(), 3000u);
    EXPECT_FALSE(b.step("a", 100));  // the oldest, far from done
    b.wait("a", 100);
    b.wait("c", 100);
    EXPECT_TRUE(b.told.empty());
    EXPECT_TRUE(line.contended());
    EXPECT_TRUE(b.step("b", 100));  // closest to done, the oldest of those: from the room kept for it
    EXPECT_EQ(line.bytes(), 3100u);

    line.finish(b.rooms.at("b"));
    EXPECT_EQ(b.told, Told{"c"});  // c and d are closest now, c the older
    b.open("e", 5, 100);
    b.wait("e", 100);  // a new body waits while a does
    b.rooms.erase("b");
    EXPECT_EQ(b.told, (Told{"c", "a", "e"}));
    EXPECT_EQ(line.bytes(), 2400u);
    EXPECT_FALSE(line.contended());
}

// A body is judged by its pace, not by any byte: one that would need longer than the limit to
// fill the step it took (on a moved clock) is stalled while another waits for room, and giving
// its room back lets that one in; a body keeping pace, a body nobody waits behind, and a body
// just given its step are not.
TEST(BodyLine, ABodyTooSlowToFillItsStepIsStalledWhileAnotherWaits) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    // 19000 for bodies but the closest to done, of which bodies longer than a step take 18688
    BodyLine line(20000, 1000, 1000, [&] { return now; });
    Bodies b(line);
    const auto limit = 4s;
    b.open("trickle", 1, 5000);
    b.open("steady", 2, 5000);
    b.open("fill", 3, 14600);
    ASSERT_TRUE(b.step("trickle", 1000));
    ASSERT_TRUE(b.step("steady", 1000));
    ASSERT_TRUE(b.step("fill", 14600));
    now += 10s;
    EXPECT_FALSE(line.stalled(b.rooms.at("trickle"), 1, limit));  // nobody waits
    ASSERT_TRUE(b.step("trickle", 1000));                         // its first step filled: a new one
    ASSERT_TRUE(b.step("steady", 1000));

    b.open("x", 4, 1000);
    b.wait("x", 1000);
    ASSERT_TRUE(line.contended());
    now += 500ms;
    EXPECT_FALSE(line.stalled(b.rooms.at("trickle"), 0, limit));  // too early to judge
    now += 1s;
    struct Case {
        const char* body;
        std::size_t filled;
        bool stalled;
    };
    for (const auto& [body, filled, stalled] : {Case{"trickle", 10, true},  // 1000 bytes would take 150 s
                                                Case{"steady", 500, false},  // 3 s for the step
                                                Case{"steady", 300, true},   // 5 s
                                                Case{"steady", 1000, false}}) {
        EXPECT_EQ(line.stalled(b.rooms.at(body), filled, limit), stalled) << body << " " << filled;
    }
    now += 3s;
    EXPECT_TRUE(line.stalled(b.rooms.at("steady"), 999, limit));  // past the limit with its step unfilled

    b.rooms.erase("trickle");  // answered 408
    EXPECT_EQ(b.told, Told{"x"});
    EXPECT_FALSE(line.stalled(b.rooms.at("steady"), 0, limit));  // nobody waits now
    b.rooms.clear();
}

// Bodies under way take their later steps in turn with other users' first steps, never all ahead
// of them. A later step's time runs from when it was asked for: a body that waited for its step
// has that much less time to fill it.
TEST(BodyLine, LaterStepsTakeTurnsWithFirstStepsAndTheirWaitCounts) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    // 12000 for all but the closest, of which bodies longer than a step take 11750; a share 4000
    BodyLine line(16000, 4000, 1000, [&] { return now; });
    Bodies b(line);
    for (const auto& [name, client, length, first] :
         {std::tuple{"fill a", 9, 1000, 1000}, {"fill b", 10, 7750, 7750}, {"near", 8, 2000, 1000},
          {"p0", 1, 8000, 1000}, {"p1", 1, 8000, 1000}}) {
        b.open(name, client, static_cast<std::size_t>(length));
        ASSERT_TRUE(b.step(name, static_cast<std::size_t>(first))) << name;
    }
    line.finish(b.rooms.at("fill a"));
    line.finish(b.rooms.at("fill b"));
    EXPECT_EQ(line.bytes(), 11750u);

    b.wait("p0", 1000);
    b.wait("p1", 1000);
    b.open("x", 4, 8000);
    b.wait("x", 1000);
    EXPECT_TRUE(line.contended());
    EXPECT_TRUE(b.told.empty());

    now += 2s;
    b.rooms.erase("fill a");  // room for one step: the first in turn
    EXPECT_EQ(b.told, Told{"p0"});
    b.rooms.erase("fill b");  // then the other user's first step, before p1
    EXPECT_EQ(b.told, (Told{"p0", "x", "p1"}));

    // p1 asked 2 s ago and was let in now: 1 s on, half its step means 3 s for half a step.
    b.open("y", 5, 20000);
    ASSERT_TRUE(b.step("y", 5750));
    b.open("z", 6, 1000);
    b.wait("z", 1000);
    ASSERT_TRUE(line.contended());
    now += 1s;
    EXPECT_TRUE(line.stalled(b.rooms.at("p1"), 500, 4s));
    EXPECT_FALSE(line.stalled(b.rooms.at("x"), 500, 4s)) << "a first step's time runs from when it was held";
    b.rooms.clear();
    EXPECT_EQ(line.bytes(), 0u);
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

// Which body may step from the room kept for the body closest to done, on a table of bodies: the
// one being read with least still to take, the oldest of equals; a body read to its end or
// holding all it declares is passed over, and the order follows the steps bodies take. The line
// is full but for the room kept, so exactly one body can step.
TEST(BodyLine, TheRoomKeptGoesToTheBodyBeingReadWithLeastStillToTake) {
    struct Held {
        const char* name;
        std::size_t length;
        std::size_t first;
    };
    struct Case {
        const char* what;
        std::vector<Held> bodies;       // opened in this order, each of a user of its own
        std::vector<const char*> read;  // then read to their end
        std::vector<std::pair<const char*, std::size_t>> steps;  // then these steps, from the room kept
        const char* released;  // then released, and its room taken by a new body "d" far from done
        const char* first;
    };
    const std::vector<Case> cases = {
        {"least still to take", {{"a", 3000, 1000}, {"b", 1200, 1000}, {"c", 1500, 1000}}, {}, {}, nullptr, "b"},
        {"the older of equals", {{"a", 1300, 1000}, {"b", 1100, 1000}, {"c", 1100, 1000}}, {}, {}, nullptr, "b"},
        {"not one read to its end", {{"a", 1300, 1000}, {"b", 1100, 1000}, {"c", 1200, 1000}}, {"b"}, {}, nullptr,
         "c"},
        {"not one holding all it declares", {{"a", 1300, 1000}, {"b", 1000, 1000}, {"c", 1200, 1000}}, {}, {},
         nullptr, "c"},
        {"a step leaving it closest keeps its place", {{"a", 1300, 1000}, {"b", 1200, 1000}, {"c", 1500, 1000}}, {},
         {{"b", 150}}, nullptr, "b"},
        {"a step filling it passes it over", {{"a", 1300, 1000}, {"b", 1200, 1000}, {"c", 1500, 1000}}, {},
         {{"b", 200}}, nullptr, "a"},
        {"a released body gives its place", {{"a", 1300, 1000}, {"b", 1100, 1000}, {"c", 1200, 1000}}, {},
         {{"b", 50}}, "b", "c"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BodyLine line(4000, 1000);  // 3000 for all but the body closest to done
        Bodies b(line);
        std::int64_t user = 0;
        for (const Held& body : k.bodies) {
            b.open(body.name, ++user, body.length);
            ASSERT_TRUE(b.step(body.name, body.first));
        }
        ASSERT_EQ(line.bytes(), 3000u);
        for (const char* name : k.read) line.finish(b.rooms.at(name));
        for (const auto& [name, bytes] : k.steps) ASSERT_TRUE(b.step(name, bytes)) << name;
        std::vector<std::string> names;
        for (const Held& body : k.bodies) names.emplace_back(body.name);
        if (k.released) {
            b.rooms.erase(k.released);
            std::erase(names, k.released);
            b.open("d", 99, 9000);
            ASSERT_TRUE(b.step("d", 3000 - line.bytes()));
            names.emplace_back("d");
        }
        std::vector<std::string> stepped;
        for (const auto& name : names)
            if (b.step(name, 1)) stepped.push_back(name);
        EXPECT_EQ(stepped, std::vector<std::string>{k.first});
    }
}

// What a step is told on a table of holdings (a share of 10000, steps of 1000): a first step past
// its user's share is refused at once, whatever room the line has; a later step past it waits;
// a first step within the share is taken; after close every step is told so.
TEST(BodyLine, AFirstStepPastItsUsersShareIsRefusedAtOnce) {
    struct Case {
        const char* what;
        std::size_t user_holds;  // by the user's other bodies
        bool later;              // the body holds a step already
        std::size_t bytes;
        bool closed;
        const char* told;  // "" while it waits
    };
    const std::vector<Case> cases = {
        {"a first step within the share", 9000, false, 1000, false, "s"},
        {"a first step past the share", 10000, false, 1000, false, "-s"},
        {"a first step smaller than a step, counted as one", 9500, false, 1, false, "-s"},
        {"a first step of the whole share, its user holding nothing", 0, false, 10000, false, "s"},
        {"a later step past the share", 9000, true, 1000, false, ""},
        {"a first step after close", 0, false, 1000, true, "!s"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BodyLine line(40000, 10000, 1000);
        Bodies b(line);
        if (k.user_holds > 0) {
            b.open("other", 1, 60000);
            ASSERT_TRUE(b.step("other", k.user_holds));
        }
        b.open("s", 1, 60000);
        if (k.later) {
            ASSERT_TRUE(b.step("s", 1000));
        }
        if (k.closed) line.close();
        const auto ticket = b.wait("s", k.bytes);
        EXPECT_EQ(b.told, k.told[0] ? Told{k.told} : Told{});
        EXPECT_EQ(line.waiting(), k.told[0] ? 0u : 1u);
        if (!k.told[0]) {
            EXPECT_TRUE(line.cancel_step(ticket));
        }
        b.rooms.clear();
        EXPECT_EQ(line.bytes(), 0u);
    }
}

}  // namespace
}  // namespace vondrik
