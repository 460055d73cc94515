// The bound on answers being built and unsent, shared between clients: past it, a client holding
// little is served by ending the oldest unread answers of the clients holding the most; room that
// cannot be ended (answers being built) is shared, a client over its share refused.

#include "server/http/write_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vondrik::http {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr ClientKey kAbuser = ClientKey::user(1), kVictim = ClientKey::user(2), kThird = ClientKey::user(3);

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

// Shares let the total pass the bound, but however many clients ask (users, addresses), never
// past twice the bound.
TEST(WriteBudget, ManyClientsWithinTheirSharesNeverHoldMoreThanTwiceTheBound) {
    WriteBudget budget(8 * kMiB);
    std::vector<WriteBudget::Hold> held;
    for (int user = 1; user <= 64; ++user) {
        const auto client = ClientKey::user(user);
        for (const std::size_t bytes : {4 * kMiB, kMiB, 256 * std::size_t{1024}, 128 * std::size_t{1024}}) {
            if (auto h = budget.take(bytes, client)) held.push_back(std::move(h));
        }
    }
    EXPECT_GT(budget.unsent(), 8 * kMiB);
    EXPECT_LE(budget.unsent(), 16 * kMiB);
}

// A budget on a clock the test moves, recording the answers it ends by name.
struct MovedClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    WriteBudget budget{8 * kMiB, std::chrono::seconds(60), kWriteStall, [now = now] { return *now; }};
    std::vector<std::string> ended;

    WriteBudget::Hold unread(std::size_t bytes, ClientKey client, std::string name) {
        return budget.take(bytes, client, [this, name] { ended.push_back(name); });
    }
    void pass(std::chrono::milliseconds d) { *now += d; }
};

// Accounts cost nothing, so no share holds against a crowd of clients that never read: past the
// bound, a client holding nothing or little is served by ending the oldest stalled answers of the
// client holding the most, again and again, as long as it holds more than the one asking. What
// was ended is uncounted at once and given back only once; a client holding the most is refused,
// and so, for a minute, is one whose unread answers were ended: a crowd does not serve itself in
// turn. Nothing is ended before it has stalled.
TEST(WriteBudget, PastTheBoundAReaderHoldingLittleEndsTheStalledAnswersOfTheBiggestHolders) {
    MovedClock c;
    // Thirteen clients fill the bound with answers nobody reads; the first holds the most.
    std::vector<WriteBudget::Hold> held;
    held.push_back(c.unread(kMiB, kAbuser, "abuser, first"));
    held.push_back(c.unread(kMiB, kAbuser, "abuser, second"));
    for (int user = 10; user < 22; ++user) held.push_back(c.unread(kMiB / 2, ClientKey::user(user), "crowd"));
    for (const auto& h : held) ASSERT_TRUE(h);
    ASSERT_EQ(c.budget.unsent(), 8 * kMiB);
    EXPECT_FALSE(c.unread(3 * kMiB / 2, kVictim, "reader")) << "answers just handed over have not stalled";
    EXPECT_TRUE(c.ended.empty());
    c.pass(kWriteStall);

    // Twelve of thirteen shares would refuse it; ending the abuser's two answers makes its room.
    auto reader = c.unread(3 * kMiB / 2, kVictim, "reader");
    EXPECT_TRUE(reader);
    EXPECT_EQ(c.ended, (std::vector<std::string>{"abuser, first", "abuser, second"}));
    EXPECT_EQ(c.budget.held_by(kAbuser), 0u);
    EXPECT_EQ(c.budget.unsent(), 6 * kMiB + 3 * kMiB / 2);
    held[0].release();
    held[1].release();
    EXPECT_EQ(c.budget.unsent(), 6 * kMiB + 3 * kMiB / 2) << "an ended answer is given back once";
    EXPECT_FALSE(c.unread(kMiB, kAbuser, "abuser, again")) << "its ended answers still count";

    // Neither the reader, now holding the most, nor a client of the crowd, which leaves an answer
    // unread, can end answers: refused, ending nothing.
    c.pass(kWriteStall);
    EXPECT_FALSE(c.unread(kMiB, kVictim, "reader, more"));
    EXPECT_FALSE(c.unread(3 * kMiB, ClientKey::user(10), "crowd, more"));
    EXPECT_EQ(c.ended.size(), 2u);
    // A third client holding nothing ends the reader's stalled answer, the largest held, first.
    auto third = c.unread(kMiB, kThird, "third");
    EXPECT_TRUE(third);
    EXPECT_EQ(c.ended.back(), "reader");
    EXPECT_LE(c.budget.unsent(), 8 * kMiB);
    // A minute on, the abuser holds nothing again.
    c.pass(std::chrono::seconds(61));
    EXPECT_TRUE(c.unread(2 * kMiB, kAbuser, "abuser, later"));
    EXPECT_EQ(c.ended.back(), "third");

    // Room being built is never ended: past the bound it is shared as before.
    WriteBudget building(8 * kMiB);
    auto build = building.take(8 * kMiB, kAbuser);
    EXPECT_TRUE(build);
    EXPECT_TRUE(building.take(3 * kMiB, kVictim)) << "within half the bound";
    EXPECT_EQ(building.held_by(kAbuser), 8 * kMiB);
}

// A large answer read at a steady pace is the biggest holder all along, and is never the one
// ended: a crowd of small holders and clients holding nothing, asking past the bound every
// second, end only one another's stalled answers. Its reader keeps it, and small answers still go
// to him, but what he holds weighs against him: past the bound a larger query of his is refused,
// ending nothing.
TEST(WriteBudget, AnAnswerBeingReadIsNeverEndedButWeighsAgainstItsReader) {
    MovedClock c;
    auto download = c.unread(4 * kMiB, kVictim, "download");
    ASSERT_TRUE(download);
    std::vector<WriteBudget::Hold> crowd;
    for (int user = 10; user < 18; ++user) crowd.push_back(c.unread(kMiB / 2, ClientKey::user(user), "crowd"));
    for (int second = 1; second <= 15; ++second) {
        c.pass(std::chrono::seconds(1));
        c.budget.progressed(download.client());  // bytes of it leave every second
        // A new client each second, holding nothing, asks for 1 MiB past the bound.
        auto asker = c.unread(kMiB, ClientKey::user(100 + second), "asker");
        if (asker) crowd.push_back(std::move(asker));
        const std::size_t ended = c.ended.size();
        EXPECT_TRUE(c.budget.take(kAlwaysWritten, kVictim)) << "second " << second;
        EXPECT_FALSE(c.budget.take(256 * 1024, kVictim)) << "second " << second;
        EXPECT_EQ(c.ended.size(), ended) << "his refusals end nothing";
        EXPECT_LE(c.budget.unsent(), 2 * 8 * kMiB);
    }
    EXPECT_EQ(std::count(c.ended.begin(), c.ended.end(), "download"), 0) << "read steadily, never ended";
    EXPECT_FALSE(c.ended.empty()) << "stalled answers of the crowd made the room";
    EXPECT_EQ(c.budget.held_by(kVictim), 4 * kMiB) << "counted whole until written";
    download.release();
    EXPECT_EQ(c.budget.held_by(kVictim), 0u);
}

// One account building many large answers at once grows only while the bound has room: past it,
// it takes no more than its share, so another client's download is still served within its own
// share, with the total within twice the bound. Room being built is given back soon: no most of
// its own holds it back while the bound has room.
TEST(WriteBudget, RoomBeingBuiltTakesNoMoreThanItsSharePastTheBound) {
    MovedClock c;
    std::vector<WriteBudget::Hold> builds;
    for (int answer = 0; answer < 24; ++answer) {
        if (auto h = c.budget.take(kMiB, kAbuser)) builds.push_back(std::move(h));
    }
    EXPECT_EQ(c.budget.held_by(kAbuser), 8 * kMiB) << "the bound, taken while it had room, and no more";
    std::vector<WriteBudget::Hold> downloads;
    for (int answer = 0; answer < 3; ++answer) {
        if (auto h = c.budget.take(kMiB + kMiB / 4, kVictim)) downloads.push_back(std::move(h));
    }
    EXPECT_EQ(downloads.size(), 3u) << "within half the bound";
    EXPECT_FALSE(c.budget.take(kMiB + kMiB / 4, kVictim)) << "past half the bound";
    EXPECT_TRUE(c.ended.empty()) << "room being built is never ended";
    EXPECT_LE(c.budget.unsent(), 2 * 8 * kMiB);
    // Once built, the bound has room for him again.
    builds.clear();
    EXPECT_TRUE(c.unread(4 * kMiB, kAbuser, "read"));
}

// One account reading many large answers at once, each at a steady pace, takes a third of the
// bound and no more, even alone: its answers are never ended, so what it took while alone would
// otherwise be its for as long as it reads. Once another client asks, that client's downloads are
// served two at a time, each building before it is handed over, while the reader's go on.
TEST(WriteBudget, ASteadyReaderOfManyAnswersTakesNoMoreThanAThirdEvenAlone) {
    MovedClock c;
    const std::size_t most = 8 * kMiB / kClientShareOfAnswers;
    std::vector<WriteBudget::Hold> reader;
    for (int answer = 0; answer < 24; ++answer) {
        c.pass(std::chrono::seconds(1));
        for (const auto& h : reader) c.budget.progressed(h.client());  // all read steadily
        if (auto h = c.unread(most / 2, kAbuser, "read")) reader.push_back(std::move(h));
    }
    EXPECT_EQ(c.budget.held_by(kAbuser), 2 * (most / 2)) << "his most, though the bound had room for more";
    EXPECT_FALSE(c.budget.take(most / 2, kAbuser)) << "nor room to build a further large one";
    EXPECT_TRUE(c.budget.take(kAlwaysWritten, kAbuser)) << "small answers still go to him";
    // Downloads of another client, two at a time: room to build each, twice its size, then the
    // answer in its place.
    for (int pair = 0; pair < 4; ++pair) {
        c.pass(std::chrono::seconds(1));
        for (const auto& h : reader) c.budget.progressed(h.client());
        auto first = c.budget.take(most, kVictim);
        auto second = c.budget.take(most, kVictim);
        ASSERT_TRUE(first && second) << "pair " << pair;
        first.release();
        first = c.unread(most / 2, kVictim, "download");
        second.release();
        second = c.unread(most / 2, kVictim, "download");
        EXPECT_TRUE(first && second) << "pair " << pair;
        EXPECT_FALSE(c.unread(most / 2, kVictim, "download")) << "past his own most, once he holds answers";
    }
    EXPECT_TRUE(c.ended.empty()) << "answers being read are never ended";
    EXPECT_EQ(c.budget.held_by(kAbuser), 2 * (most / 2));
    // What he has is his to finish; the bound has room for him again once it is written.
    reader.clear();
    EXPECT_TRUE(c.unread(most, kAbuser, "read"));
}

// A reader who stops reading is cut once his answer has stalled, like anyone's; since he had been
// reading it, the answer is not held against him. An answer never read after the buffers took
// their fill is held against its client.
TEST(WriteBudget, AnEndedAnswerIsHeldOnlyAgainstAClientThatNeverReadIt) {
    struct Case {
        const char* name;
        bool read_then_paused;
        bool served_again;
    };
    for (const Case& k : {Case{"read, then paused", true, true}, Case{"never read", false, false}}) {
        SCOPED_TRACE(k.name);
        MovedClock c;
        auto answer = c.unread(6 * kMiB, kVictim, "answer");
        ASSERT_TRUE(answer);
        c.budget.progressed(answer.client());  // the buffers take what they hold at once
        if (k.read_then_paused) {
            for (int second = 0; second < 3; ++second) {
                c.pass(std::chrono::seconds(1));
                c.budget.progressed(answer.client());
            }
        }
        auto filler = c.unread(3 * kMiB, kAbuser, "filler");
        ASSERT_TRUE(filler);
        c.pass(kWriteStall);
        // Both stalled; the biggest holder's answer goes for a client holding nothing.
        auto third = c.unread(3 * kMiB, kThird, "third");
        EXPECT_TRUE(third);
        ASSERT_EQ(c.ended, std::vector<std::string>{"answer"});
        // The client asks again past the bound, the filler's answer stalled and as large as his.
        auto more = c.unread(2 * kMiB, ClientKey::user(40), "more");
        c.pass(kWriteStall);
        EXPECT_EQ(static_cast<bool>(c.unread(3 * kMiB, kVictim, "again")), k.served_again);
    }
}

}  // namespace
}  // namespace vondrik::http
