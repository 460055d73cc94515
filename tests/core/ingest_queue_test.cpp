#include "core/ingest/ingest_queue.hpp"

#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

// A batch recognisable by its run id.
EnvelopeBatch batch(const std::string& id) { return {Envelope{"metric", id, 0, 0.0, "", {}}}; }
std::string id_of(const std::optional<EnvelopeBatch>& b) { return b && !b->empty() ? b->front().run_id : "<none>"; }

// Takes the next batch and reports it finished, as the writer does once it has stored it: only
// then do its bytes leave the bound.
std::optional<EnvelopeBatch> take(IngestQueue& q) {
    auto taken = q.receive();
    if (taken) q.batches_finished(1);
    return taken;
}

// Until `q` reports `n` sends waiting for room: only then does a test know that the producer it
// started is waiting, and not merely about to call.
void wait_for_blocked_senders(const IngestQueue& q, std::size_t n) {
    while (q.waiting_senders() != n) std::this_thread::yield();
}

// Reservations a test asks for by name, what each was told in order ("!name" when refused) and
// the room each holds. Callbacks run on the test's thread: it is the one that frees room.
struct Line {
    explicit Line(IngestQueue& queue) : q(queue) {}
    // A room given back may let a waiter in, whose callback adds to `rooms`: one at a time.
    ~Line() {
        while (!rooms.empty()) {
            auto room = std::move(rooms.begin()->second);
            rooms.erase(rooms.begin());
        }
    }
    std::uint64_t reserve(const std::string& id, std::size_t bytes, std::int64_t user) {
        return q.async_reserve(bytes, ClientKey::user(user), [this, id](IngestQueue::Reservation room) {
            told.push_back(room ? id : "!" + id);
            rooms.insert_or_assign(id, std::move(room));
        });
    }
    // Sends the batch `id` into the room it holds.
    bool send(const std::string& id) {
        auto room = std::move(rooms.at(id));
        rooms.erase(id);
        return q.send(batch(id), std::move(room));
    }
    IngestQueue& q;
    std::vector<std::string> told;
    std::map<std::string, IngestQueue::Reservation> rooms;  // nodes stay put while callbacks add
};
using Told = std::vector<std::string>;

TEST(IngestQueue, DefaultBounds) {
    IngestQueue q;
    EXPECT_EQ(q.capacity(), 10'000u);
    EXPECT_EQ(q.max_bytes(), std::size_t{256} << 20);
}

TEST(IngestQueue, ProducerWaitsForRoomAndOrderIsKept) {
    IngestQueue q(2);
    ASSERT_TRUE(q.send(batch("a"), 1));
    ASSERT_TRUE(q.send(batch("b"), 1));

    std::atomic<bool> sent{false};
    std::thread producer([&] {
        EXPECT_TRUE(q.send(batch("c"), 1));
        sent = true;
    });
    wait_for_blocked_senders(q, 1);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(id_of(q.receive()), "a");
    producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(id_of(q.receive()), "b");
    EXPECT_EQ(id_of(q.receive()), "c");
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(IngestQueue, DecodedBytesBoundTheQueueAsTheBatchCountDoes) {
    IngestQueue q(100, 1000);
    Line line(q);
    ASSERT_TRUE(q.send(batch("a"), 600));
    line.reserve("c", 400, 1);  // exactly at the bound
    line.reserve("b", 401, 2);
    EXPECT_EQ(line.told, Told{"c"});
    EXPECT_EQ(q.bytes(), 1000u);

    std::thread producer([&] { EXPECT_TRUE(q.send(batch("d"), 700)); });
    wait_for_blocked_senders(q, 2);
    EXPECT_EQ(id_of(take(q)), "a");  // 600 free: b goes in, ahead of the blocking sender
    EXPECT_EQ(line.told, (Told{"c", "b"}));
    ASSERT_TRUE(line.send("c"));
    ASSERT_TRUE(line.send("b"));
    EXPECT_EQ(q.waiting_senders(), 1u);
    EXPECT_EQ(id_of(take(q)), "c");  // 599 free: 700 does not fit yet
    EXPECT_EQ(q.waiting_senders(), 1u);
    EXPECT_EQ(id_of(take(q)), "b");
    producer.join();
    EXPECT_EQ(q.bytes(), 700u);
    EXPECT_EQ(id_of(take(q)), "d");
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(IngestQueue, BatchLargerThanTheBoundIsTakenIntoAnEmptyQueueOnly) {
    IngestQueue q(100, 1000);
    Line line(q);
    ASSERT_TRUE(q.send(batch("small"), 10));
    std::thread producer([&] { EXPECT_TRUE(q.send(batch("big"), 5000)); });
    wait_for_blocked_senders(q, 1);
    EXPECT_EQ(id_of(take(q)), "small");
    producer.join();
    line.reserve("after", 1, 1);
    EXPECT_EQ(line.told, Told{});  // the big one fills it
    EXPECT_EQ(id_of(take(q)), "big");
    EXPECT_EQ(line.told, Told{"after"});
}

TEST(IngestQueue, FreedBytesAdmitSeveralWaitingReservationsInOrder) {
    IngestQueue q(100, 1000);
    Line line(q);
    line.reserve("a", 900, 1);
    line.reserve("b", 300, 2);
    line.reserve("c", 300, 3);
    line.reserve("d", 500, 4);
    EXPECT_EQ(line.told, Told{"a"});

    ASSERT_TRUE(line.send("a"));
    EXPECT_EQ(id_of(take(q)), "a");  // b and c fit together, d not after them
    EXPECT_EQ(line.told, (Told{"a", "b", "c"}));
    EXPECT_EQ(q.bytes(), 600u);
    ASSERT_TRUE(line.send("b"));
    EXPECT_EQ(q.close_receiver(), 2u);  // b queued, d waiting
    EXPECT_EQ(line.told, (Told{"a", "b", "c", "!d"}));
    EXPECT_FALSE(line.send("c"));
    EXPECT_EQ(q.bytes(), 0u);
}

// Room taken ahead of a batch counts as queued; the batch later goes into it without waiting,
// and room given back lets the next in.
TEST(IngestQueue, ReservationsHoldRoomUntilTheirBatchesAreTaken) {
    IngestQueue q(3, 1000);
    Line line(q);
    line.reserve("r1", 800, 1);
    line.reserve("r2", 250, 2);  // waits: 200 left
    line.reserve("s", 250, 3);   // waits behind it
    EXPECT_EQ(line.told, Told{"r1"});
    EXPECT_EQ(q.bytes(), 800u);
    EXPECT_EQ(q.waiting_senders(), 2u);

    // The decoded batch turned out smaller: the rest of the room lets r2 and then s in.
    line.rooms.at("r1").resize(300);
    EXPECT_EQ(line.told, (Told{"r1", "r2", "s"}));
    EXPECT_EQ(q.bytes(), 800u);
    EXPECT_EQ(q.reservations(), 3u);

    // A send into held room never waits, though the queue has no place left by count.
    line.reserve("full", 1, 4);
    ASSERT_TRUE(line.send("s"));
    ASSERT_TRUE(line.send("r1"));
    EXPECT_EQ(q.reservations(), 1u);
    EXPECT_EQ(q.bytes(), 800u);
    EXPECT_EQ(line.told.back(), "s");
    EXPECT_EQ(id_of(take(q)), "s");
    EXPECT_EQ(line.told.back(), "full");
    EXPECT_EQ(id_of(take(q)), "r1");
    EXPECT_EQ(q.bytes(), 251u);

    // Dropped room is given back whole; after close a waiting reservation is refused, and a held
    // one can no longer send.
    line.rooms.erase("r2");
    line.rooms.erase("full");
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.reservations(), 0u);
    line.reserve("r3", 2000, 1);  // larger than the bound: taken into an empty queue
    line.reserve("r4", 1, 2);
    EXPECT_EQ(line.told.back(), "r3");
    q.close();
    EXPECT_EQ(line.told.back(), "!r4");
    EXPECT_FALSE(line.send("r3"));
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.reservations(), 0u);
}

// Turns and shares are the queue's FairRoom's (see its tests); a client's batches sent through its
// reservations count in its share until the consumer takes them.
TEST(IngestQueue, AClientsQueuedBatchesCountInItsShareUntilTaken) {
    IngestQueue q(100, 1000);
    Line line(q);
    line.reserve("fill", 1000, 9);
    for (const char* id : {"a1", "a2", "a3"}) line.reserve(id, 100, 1);
    line.reserve("b1", 100, 2);
    ASSERT_TRUE(line.send("fill"));
    EXPECT_EQ(id_of(take(q)), "fill");
    // Turns: a1, then b1, then a's again up to its share of 250 bytes.
    EXPECT_EQ(line.told, (Told{"fill", "a1", "b1", "a2"}));
    ASSERT_TRUE(line.send("a1"));
    ASSERT_TRUE(line.send("a2"));
    line.reserve("b2", 100, 2);
    EXPECT_EQ(line.told.back(), "b2");  // passes a3, which waits for a's batches to be taken
    EXPECT_EQ(id_of(take(q)), "a1");
    EXPECT_EQ(line.told.back(), "a3");
}

// A wait that gives up leaves the line: it is never told, and those it kept waiting go in.
TEST(IngestQueue, ACancelledReservationLeavesTheLine) {
    IngestQueue q(100, 1000);
    Line line(q);
    line.reserve("a", 800, 1);
    const auto big = line.reserve("big", 250, 2);  // no room: those behind it wait too
    line.reserve("small", 100, 2);
    EXPECT_EQ(line.told, Told{"a"});
    EXPECT_EQ(q.waiting_senders(), 2u);
    EXPECT_TRUE(q.cancel_reserve(big));
    EXPECT_EQ(line.told, (Told{"a", "small"}));
    EXPECT_FALSE(q.cancel_reserve(big));
    const auto admitted = line.reserve("late", 10, 4);
    EXPECT_FALSE(q.cancel_reserve(admitted));  // already told
    EXPECT_EQ(line.told.back(), "late");
    EXPECT_EQ(q.waiting_senders(), 0u);
    EXPECT_EQ(q.bytes(), 910u);
}

// A try takes room only when a reservation would be admitted at once: never past those waiting
// in line, nor past the client's share; on a closed queue it is refused.
TEST(IngestQueue, ATryTakesRoomOnlyWhenFreeAtOnce) {
    IngestQueue q(100, 1000);
    Line line(q);
    auto first = q.try_reserve(600, ClientKey::user(1));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(q.bytes(), 600u);
    EXPECT_EQ(q.try_reserve(500, ClientKey::user(2)), std::nullopt);  // does not fit
    EXPECT_EQ(q.try_reserve(100, ClientKey::user(1)), std::nullopt);  // client 1 holds its share already

    line.reserve("big", 500, 3);  // waits for room
    EXPECT_EQ(q.try_reserve(10, ClientKey::user(4)), std::nullopt);  // fits, but would pass the line
    EXPECT_EQ(q.waiting_senders(), 1u);
    first->release();
    EXPECT_EQ(line.told, Told{"big"});
    auto second = q.try_reserve(10, ClientKey::user(4));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(second->count(), 10u);
    EXPECT_EQ(q.bytes(), 510u);
    ASSERT_TRUE(q.send(batch("small"), std::move(*second)));
    EXPECT_EQ(id_of(take(q)), "small");

    q.close();
    auto refused = q.try_reserve(1, ClientKey::user(5));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
}

// A batch taken gives its place back at once, but its bytes only once the consumer has finished
// it: until then it is still in memory. Both kinds of producer wait for them.
TEST(IngestQueue, ATakenBatchHoldsItsBytesUntilFinished) {
    IngestQueue q(100, 1000);
    Line line(q);
    ASSERT_TRUE(q.send(batch("a"), 600));
    ASSERT_TRUE(q.send(batch("b"), 300));
    EXPECT_EQ(id_of(q.receive()), "a");
    EXPECT_EQ(id_of(q.receive()), "b");
    EXPECT_EQ(q.size(), 0u);
    ASSERT_EQ(q.bytes(), 900u);
    line.reserve("c", 500, 1);
    ASSERT_EQ(line.told, Told{});
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        EXPECT_TRUE(q.send(batch("d"), 400));
        sent = true;
    });
    wait_for_blocked_senders(q, 2);
    EXPECT_EQ(line.told, Told{});

    q.batches_finished(1);  // a: 600 free, c goes in first
    EXPECT_EQ(line.told, Told{"c"});
    EXPECT_EQ(q.bytes(), 800u);
    EXPECT_FALSE(sent.load());
    q.batches_finished(1);  // b
    producer.join();
    EXPECT_EQ(q.bytes(), 900u);

    // A batch larger than the bound waits for the taken ones too.
    line.reserve("big", 5000, 2);
    ASSERT_TRUE(line.send("c"));
    EXPECT_EQ(id_of(take(q)), "c");  // the blocking senders had their share of the writer already
    EXPECT_EQ(id_of(q.receive()), "d");
    EXPECT_EQ(line.told, Told{"c"});
    q.batches_finished(1);
    EXPECT_EQ(line.told, (Told{"c", "big"}));
}

TEST(IngestQueue, CloseKeepsBufferedBatchesForTheConsumer) {
    IngestQueue q(4);
    ASSERT_TRUE(q.send(batch("a"), 1));
    ASSERT_TRUE(q.send(batch("b"), 1));
    q.close();
    EXPECT_FALSE(q.send(batch("c"), 1));
    Line line(q);
    line.reserve("d", 1, 1);
    EXPECT_EQ(line.told, Told{"!d"});
    EXPECT_EQ(id_of(q.receive()), "a");
    EXPECT_EQ(id_of(q.receive()), "b");
    EXPECT_EQ(q.receive(), std::nullopt);
    EXPECT_EQ(q.receive(), std::nullopt);
}

TEST(IngestQueue, WaitingConsumerEndsWhenClosed) {
    IngestQueue q(4);
    std::optional<EnvelopeBatch> got = batch("sentinel");
    std::thread consumer([&] { got = q.receive(); });
    while (!q.receiver_waiting()) std::this_thread::yield();
    q.close();
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(IngestQueue, SendsFailOnceTheConsumerIsGone) {
    IngestQueue q(1);
    ASSERT_TRUE(q.send(batch("a"), 1));
    std::atomic<int> blocked_result{-1};
    std::thread producer([&] { blocked_result = q.send(batch("b"), 1) ? 1 : 0; });
    wait_for_blocked_senders(q, 1);
    Line line(q);
    line.reserve("c", 1, 1);
    EXPECT_EQ(line.told, Told{});
    EXPECT_EQ(q.close_receiver(), 2u);  // "a" queued, "c" waiting
    producer.join();
    EXPECT_EQ(blocked_result.load(), 0);
    EXPECT_EQ(line.told, Told{"!c"});
    EXPECT_TRUE(q.is_closed());
    EXPECT_FALSE(q.send(batch("d"), 1));
    line.reserve("f", 1, 1);
    EXPECT_EQ(line.told, (Told{"!c", "!f"}));
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

// Half the producers block for room, half reserve it as their own client: each one's batches
// arrive in its order, blocking senders sharing one turn.
TEST(IngestQueue, ManyProducersOneConsumer) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    IngestQueue q(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int k = 0; k < kPerProducer; ++k) {
                auto b = batch(std::to_string(p));
                b.front().step = k;
                if (p % 2 == 0) {
                    ASSERT_TRUE(q.send(std::move(b), 1));
                } else {
                    std::promise<IngestQueue::Reservation> room;
                    q.async_reserve(1, ClientKey::user(p), [&](IngestQueue::Reservation r) { room.set_value(std::move(r)); });
                    ASSERT_TRUE(q.send(std::move(b), room.get_future().get()));
                }
            }
        });
    }
    std::thread closer([&] {
        for (auto& t : producers) t.join();
        q.close();
    });
    std::map<std::string, std::int64_t> next;
    int received = 0;
    while (auto b = q.receive()) {
        auto& expected = next[b->front().run_id];
        EXPECT_EQ(b->front().step, expected);  // each producer's batches arrive in its order
        expected = b->front().step + 1;
        ++received;
    }
    closer.join();
    EXPECT_EQ(received, kProducers * kPerProducer);
}

using Wait = IngestQueue::WaitResult;
using namespace std::chrono_literals;

TEST(IngestQueueProgress, BatchesSettleOnceFinishedOrDropped) {
    IngestQueue q(2);
    ASSERT_TRUE(q.send(batch("a"), 1));
    ASSERT_TRUE(q.send(batch("b"), 1));
    Line line(q);
    line.reserve("c", 1, 1);
    EXPECT_EQ(q.accepted(), 2u);  // c waits for room: nobody acknowledged it yet
    EXPECT_EQ(q.wait_settled(0, 0ms), Wait::Settled);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Stalled);

    ASSERT_EQ(id_of(q.receive()), "a");
    ASSERT_TRUE(line.send("c"));
    EXPECT_EQ(q.accepted(), 3u);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Stalled);  // taken is not finished
    q.batches_finished(1);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Settled);

    // c's client had no share of the writer yet, the blocking senders had a.
    ASSERT_EQ(id_of(q.receive()), "c");  // in the consumer's hands
    EXPECT_EQ(q.close_receiver(), 1u);   // b
    EXPECT_EQ(q.settled(), 2u);  // b is settled, dropped, but c after it is not yet
    EXPECT_EQ(q.wait_settled(3, 0ms), Wait::Stalled);
    q.batches_finished(1);
    EXPECT_EQ(q.settled(), 3u);
    EXPECT_EQ(q.wait_settled(3, 0ms), Wait::Settled);
}

// Batches the consumer sets aside stay unsettled and in the bound while those after them are
// finished past them; each is finished later on its own, in any order, and one still set aside
// when the receiver closes counts as in hand.
TEST(IngestQueueProgress, BatchesSetAsideSettleWhenFinishedOutOfTurn) {
    IngestQueue q(8);
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(q.send(batch(id), 10));
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_EQ(id_of(q.receive()), id);
    const std::size_t aside[] = {0, 2};  // a and c
    q.set_aside(aside);
    q.batches_finished(2);  // b and d
    EXPECT_EQ(q.settled(), 0u);
    EXPECT_EQ(q.bytes(), 20u);
    q.aside_finished(1);  // c
    EXPECT_EQ(q.settled(), 0u);
    EXPECT_EQ(q.bytes(), 10u);
    ASSERT_TRUE(q.send(batch("e"), 10));
    ASSERT_EQ(id_of(q.receive()), "e");
    const std::size_t e_aside[] = {0};
    q.set_aside(e_aside);
    q.aside_finished(0);  // a
    EXPECT_EQ(q.settled(), 4u);
    q.close();
    EXPECT_TRUE(q.ended());
    EXPECT_EQ(q.close_receiver(), 0u);
    EXPECT_EQ(q.in_hand_at_close(), 1u);  // e
}

// The queue's stall clock moves only by the test's hand: the consumer takes three quarters of the
// limit for each part of a batch, so both kinds of wait last many limits in all and still end
// settled, progress that settles nothing (a batch stored inside a group) included; once the
// consumer stops, they end the moment the limit has passed, not before.
TEST(IngestQueueProgress, WaitsLastWhileTheConsumerProgressesAndEndOnceItStops) {
    constexpr int kBatches = 20;
    constexpr auto kLimit = 200ms;
    IngestQueue q;
    testing::ManualClock clock;
    q.set_stall_clock(clock.reader());
    for (int i = 0; i < kBatches; ++i) ASSERT_TRUE(q.send(batch(std::to_string(i)), 1));

    std::promise<Wait> told;
    ASSERT_NE(q.async_wait_settled(kBatches - 1, kLimit, [&](Wait w) { told.set_value(w); }), 0u);
    auto blocking = std::async(std::launch::async, [&] { return q.wait_settled(kBatches - 1, kLimit); });
    while (q.settle_waiters() != 2) std::this_thread::yield();
    for (int i = 0; i < kBatches - 1; ++i) {
        ASSERT_TRUE(q.receive());
        clock.advance(kLimit * 3 / 4);
        q.batch_progressed();
        clock.advance(kLimit * 3 / 4);
        testing::check_stalls(q, 2);  // both would end here, were the stored batch not counted
        q.batches_finished(1);
    }
    EXPECT_EQ(told.get_future().get(), Wait::Settled);
    EXPECT_EQ(blocking.get(), Wait::Settled);

    std::promise<Wait> stalled;
    const auto id = q.async_wait_settled(kBatches, kLimit, [&](Wait w) { stalled.set_value(w); });
    blocking = std::async(std::launch::async, [&] { return q.wait_settled(kBatches, kLimit); });
    while (q.settle_waiters() != 2) std::this_thread::yield();
    clock.advance(kLimit / 4);
    EXPECT_EQ(q.check_stall(id), kLimit * 3 / 4);
    clock.advance(kLimit * 3 / 4 - 1ns);
    testing::check_stalls(q, 4);
    EXPECT_EQ(q.check_stall(id), 1ns);
    clock.advance(1ns);
    EXPECT_EQ(q.check_stall(id), std::nullopt);  // told Stalled just now
    EXPECT_EQ(stalled.get_future().get(), Wait::Stalled);
    testing::check_stalls(q, 4);
    EXPECT_EQ(blocking.get(), Wait::Stalled);
    EXPECT_EQ(q.settle_waiters(), 0u);

    // Settled already: told at once, with nothing left to check.
    std::optional<Wait> at_once;
    EXPECT_EQ(q.async_wait_settled(kBatches - 1, kLimit, [&](Wait w) { at_once = w; }), 0u);
    EXPECT_EQ(at_once, Wait::Settled);
}

// A queue that goes while asynchronous waits are under way tells them Stalled: their batches
// will never settle.
TEST(IngestQueueProgress, AsynchronousWaitsEndWithTheQueue) {
    std::optional<Wait> told;
    {
        IngestQueue q;
        ASSERT_TRUE(q.send(batch("a"), 1));
        q.async_wait_settled(1, 1h, [&](Wait w) { told = w; });
        EXPECT_EQ(q.settle_waiters(), 1u);
    }
    EXPECT_EQ(told, Wait::Stalled);
}


// The writer's order. Each case is a script of steps: "+a1/20" queues batch a1 of client a (its
// first letter; "n" is a blocking sender, which belongs to no client), costing 20 (1 when not
// given; a blocking send costs nothing), "-a1" takes the next batch and expects a1. Clients share
// the writer by cost: one that comes with work goes next, behind the batch taken last at most,
// and each client keeps its order.
struct TurnCase {
    const char* name;
    const char* steps;
};

class IngestQueueTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(IngestQueueTurns, SharesTheWriterByCostKeepingEachClientsOrder) {
    IngestQueue q(100, 1 << 20);
    std::istringstream steps(GetParam().steps);
    std::map<std::string, std::size_t> costs;
    std::string step;
    while (steps >> step) {
        const auto slash = step.find('/');
        const std::string id = step.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (step[0] == '-') {
            std::size_t cost = 0;
            const auto taken = q.try_receive(&cost);
            ASSERT_EQ(id_of(taken), id) << "at " << step;
            EXPECT_EQ(cost, costs[id]) << "at " << step;
            q.batches_finished(1);
        } else if (id[0] == 'n') {
            ASSERT_TRUE(q.send(batch(id), 1));
            costs[id] = 0;
        } else {
            costs[id] = slash == std::string::npos ? 1 : std::stoul(step.substr(slash + 1));
            auto room = q.try_reserve(1, ClientKey::user(id[0]));
            ASSERT_TRUE(room && *room) << "at " << step;
            ASSERT_EQ(q.offer(batch(id), std::move(*room), costs[id]), IngestQueue::Offer::Queued) << "at " << step;
        }
    }
    EXPECT_EQ(id_of(q.try_receive()), "<none>");
    EXPECT_EQ(q.cost(), 0u);
    EXPECT_EQ(q.settled(), q.accepted());
}

INSTANTIATE_TEST_SUITE_P(
    Order, IngestQueueTurns,
    ::testing::Values(
        TurnCase{"OneClientInOrder", "+a1 +a2 +a3 -a1 -a2 -a3"},
        TurnCase{"ABacklogLetsAnotherClientInAfterOneBatch", "+a1 +a2 +a3 +a4 +b1 -a1 -b1 -a2 -a3 -a4"},
        TurnCase{"ThreeClientsRoundRobin", "+a1 +a2 +a3 +b1 +c1 +c2 -a1 -b1 -c1 -a2 -c2 -a3"},
        TurnCase{"AClientComingWithWorkGoesAheadOfTheBacklogs", "+a1 +a2 +b1 +b2 -a1 -b1 +c1 -c1 -a2 -b2 +a3 -a3"},
        TurnCase{"AClientComingBackAtOnceWaitsForItsTurn", "+a1 +b1 +b2 -a1 +a2 -b1 -a2 -b2"},
        TurnCase{"BlockingSendersShareOneTurn", "+n1 +n2 +n3 +a1 +a2 -n1 -a1 -n2 -a2 -n3"},
        TurnCase{"TakenAsTheyComeWhenNeverMoreThanOneWaits", "+a1 -a1 +b1 -b1 +a2 -a2"},
        // Three heavy clients: the light batch waits for the heavy one taken last, not a round.
        TurnCase{"ALightBatchWaitsForOneHeavyBatchAtMost",
                 "+h1/2000 +h2/2000 +i1/2000 +i2/2000 +j1/2000 +j2/2000 -h1 +l1/10 -l1 -i1 -j1 +l2/10 -l2 -h2 -i2 "
                 "+l3/10 -l3 -j2"},
        // Heavy clients with one batch each, as the bound on series leaves them: a light client
        // served in this round and back with more still waits for one heavy batch, not the round.
        TurnCase{"ALightClientBackWithinTheRoundWaitsForOneHeavyBatch",
                 "+h1/2000 +i1/2000 +j1/2000 +k1/2000 +l1/10 -l1 -h1 +l2/10 -l2 -i1 +h2/2000 -j1 +l3/10 -l3 -k1 "
                 "-h2"},
        // Batches of 1 against batches of 3: three light ones for each heavy one.
        TurnCase{"ABacklogOfSmallBatchesGetsItsShareByCost",
                 "+h1/3 +h2/3 +l1 +l2 +l3 +l4 +l5 +l6 -l1 -h1 -l2 -l3 -l4 -h2 -l5 -l6"},
        // A client whose batches are cheap cannot pass another's backlog for long either.
        TurnCase{"ACheapBacklogDoesNotKeepAHeavyBatchWaiting",
                 "+l1 +l2 +l3 +l4 +l5 +l6 +l7 +l8 +h1/4 +h2/4 -l1 -h1 -l2 -l3 -l4 -l5 -h2 -l6 -l7 -l8"}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// Where batches cost nothing (SQLite), the writer is shared by the values they hold: a small
// batch goes ahead of a second heavy client's batch.
TEST(IngestQueueTurnsByValues, BatchesWithoutACostShareTheWriterByTheirValues) {
    IngestQueue q(100, 1 << 20);
    auto offer = [&](const std::string& id, std::int64_t client, int values) {
        EnvelopeBatch offered = batch(id);
        for (int k = 0; k < values; ++k) offered.front().payload.emplace("m" + std::to_string(k), JsonValue(1.0));
        auto room = q.try_reserve(1, ClientKey::user(client));
        ASSERT_TRUE(room && *room);
        ASSERT_EQ(q.offer(std::move(offered), std::move(*room), 0), IngestQueue::Offer::Queued);
    };
    offer("h1", 1, 100);
    offer("h2", 1, 100);
    offer("i1", 2, 100);
    ASSERT_EQ(id_of(q.try_receive()), "h1");
    offer("l1", 3, 10);
    EXPECT_EQ(id_of(q.try_receive()), "l1");
    EXPECT_EQ(id_of(q.try_receive()), "i1");
    EXPECT_EQ(id_of(q.try_receive()), "h2");
}

// Batches are taken out of the order they were accepted in: a wait for the first ones settled
// ends only once each of them is, not once as many later ones are.
TEST(IngestQueueTurnsProgress, SettledCountsTheAcceptedBatchesUpToTheFirstUnfinished) {
    IngestQueue q(100, 1 << 20);
    Line line(q);
    for (const auto* id : {"a1", "a2", "a3", "b1"}) line.reserve(id, 1, id[0]);
    for (const auto* id : {"a1", "a2", "a3", "b1"}) ASSERT_TRUE(line.send(id));
    ASSERT_EQ(id_of(q.receive()), "a1");
    ASSERT_EQ(id_of(q.receive()), "b1");
    q.batches_finished(2);
    EXPECT_EQ(q.settled(), 1u);  // a2 and a3, accepted before b1, are still queued
    EXPECT_EQ(q.wait_settled(2, 0ms), Wait::Stalled);
    std::optional<Wait> told;
    EXPECT_NE(q.async_wait_settled(4, 1h, [&](Wait w) { told = w; }), 0u);
    ASSERT_EQ(id_of(q.receive()), "a2");
    ASSERT_EQ(id_of(q.receive()), "a3");
    q.batches_finished(1);
    EXPECT_EQ(q.settled(), 2u);
    EXPECT_FALSE(told);
    q.batches_finished(1);
    EXPECT_EQ(q.settled(), 4u);
    EXPECT_EQ(told, Wait::Settled);
}

// The cost bound: 100 in all, a client's share a quarter (25), clients holding some filling it up
// to 75 with batches costing more than 5, the last quarter kept for clients holding none, and
// the last 5 for batches costing 5 at most. Each case offers batches in order, "+a20"
// one of client a costing 20, "-" takes the next batch (its cost still counts until it is
// finished), "=" finishes the batches taken; each offer's answer is expected in turn.
struct CostCase {
    const char* name;
    const char* steps;
    std::vector<IngestQueue::Offer> answers;
};

class IngestQueueCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(IngestQueueCost, OffersPastTheShareOrTheBoundAreRefusedAndHoldNothing) {
    using Offer = IngestQueue::Offer;
    IngestQueue q(100, 1 << 20, 100);
    std::istringstream steps(GetParam().steps);
    std::vector<Offer> answers;
    std::size_t taken = 0;
    std::string step;
    while (steps >> step) {
        if (step == "-") {
            ASSERT_TRUE(q.try_receive());
            ++taken;
        } else if (step == "=") {
            q.batches_finished(taken);
            taken = 0;
        } else {
            const std::size_t before = q.bytes();
            const std::size_t cost_before = q.cost();
            auto room = q.try_reserve(10, ClientKey::user(step[1]));
            ASSERT_TRUE(room && *room) << "at " << step;
            const std::size_t cost = std::stoul(step.substr(2));
            EnvelopeBatch offered = batch(step);
            answers.push_back(q.offer(std::move(offered), std::move(*room), cost));
            // A refused batch stays with its producer, its room too, and adds no cost; once the
            // producer drops it, nothing of it is left.
            if (answers.back() != Offer::Queued) {
                EXPECT_EQ(id_of(offered), step) << "at " << step;
                EXPECT_TRUE(*room) << "at " << step;
                room.reset();
                EXPECT_EQ(q.bytes(), before) << "at " << step;
                EXPECT_EQ(q.cost(), cost_before) << "at " << step;
                EXPECT_EQ(q.reservations(), 0u) << "at " << step;
            } else {
                EXPECT_EQ(q.cost(), cost_before + cost) << "at " << step;
            }
        }
    }
    EXPECT_EQ(answers, GetParam().answers);
}

using enum IngestQueue::Offer;
INSTANTIATE_TEST_SUITE_P(
    Bounds, IngestQueueCost,
    ::testing::Values(
        CostCase{"AClientUpToItsShare", "+a20 +a5 +a1", {Queued, Queued, OverShare}},
        CostCase{"OthersPassAClientAtItsShare", "+a20 +a10 +b20 +c25 +a5", {Queued, OverShare, Queued, Queued, Queued}},
        CostCase{"AClientHoldingNothingPassesItsShareWithOneBatch", "+a60 +a1 +b30", {Queued, OverShare, Queued}},
        // d holds some once its first batch is in: its next one finds the bound less the reserve
        // full, while e, holding none, takes the reserve up to the bound.
        CostCase{"ClientsHoldingSomeLeaveTheReserveToThoseHoldingNone", "+a25 +b25 +c20 +c5 +d5 +d6 +e15 +f5 +g1",
                 {Queued, Queued, Queued, Queued, Queued, Full, Queued, Queued, Full}},
        // However many clients holding none come, the backlog stays within the bound, and large
        // batches leave its last slice to small ones.
        CostCase{"ManyClientsHoldingNoneStayWithinTheBound", "+a20 +b20 +c20 +d20 +e15 +f20 +g5 +h1",
                 {Queued, Queued, Queued, Queued, Queued, Full, Queued, Full}},
        // A light client goes on in the small slice, its batch before not stored yet.
        CostCase{"ALightClientHoldingSomeGoesOnInTheSmallSlice", "+a20 +b20 +c20 +d15 +l1 +l1 +e20",
                 {Queued, Queued, Queued, Queued, Queued, Queued, Full}},
        CostCase{"AClientHoldingNoneIsTakenOnceABatchIsFinished", "+a25 +b25 +c25 +d20 +e10 - = +e10",
                 {Queued, Queued, Queued, Queued, Full, Queued}},
        CostCase{"OnlyABatchIntoAnEmptyBacklogPassesTheBound", "+a150 +b1 +a1 - = +b100 +c1",
                 {Queued, Full, OverShare, Queued, Full}},
        CostCase{"ATakenBatchCountsUntilFinished", "+a20 - +a10 = +a10", {Queued, OverShare, Queued}},
        CostCase{"FreeBatchesAreNeverRefused", "+a150 +a0 +b0", {Queued, Queued, Queued}}),
    [](const ::testing::TestParamInfo<CostCase>& info) { return info.param.name; });

TEST(IngestQueueCost, WithoutABoundCostIsCountedButNeverRefuses) {
    IngestQueue q(100, 1 << 20);
    for (int i = 0; i < 10; ++i) {
        auto room = q.try_reserve(1, ClientKey::user(1));
        ASSERT_TRUE(room && *room);
        ASSERT_EQ(q.offer(batch("a"), std::move(*room), 1000), IngestQueue::Offer::Queued);
    }
    EXPECT_EQ(q.cost(), 10'000u);
}

// Offers and waits for cost with the bound of the table above.
struct CostWaits {
    IngestQueue q{100, 1 << 20, 100};
    std::vector<std::string> told;
    std::map<std::string, IngestQueue::CostHold> held;

    IngestQueue::Reservation room(std::int64_t client) {
        auto reserved = q.try_reserve(1, ClientKey::user(client));
        EXPECT_TRUE(reserved && *reserved);
        return std::move(*reserved);
    }
    IngestQueue::Offer offer(std::int64_t client, std::size_t cost) { return q.offer(batch("x"), room(client), cost); }
    // The ticket, 0 when let in at once.
    std::uint64_t wait(std::int64_t client, std::size_t cost, const std::string& name) {
        return q.async_wait_cost(ClientKey::user(client), cost, [this, name](IngestQueue::CostHold hold) {
            told.push_back(name);
            held[name] = std::move(hold);
        });
    }
};

// A producer refused for the cost waits in line for it: the waits are let in as cost is given
// back, and each one let in holds its cost until its batch is offered with it or it is dropped.
// Small waits go first, the client that would hold least first, so that a light client is not
// kept behind heavy ones however many wait; then larger ones of clients holding none, the
// smallest first; then those of clients holding some; a wait past its client's share lets the
// others by until its client gives some back.
TEST(IngestQueueCost, WaitsForCostAreLetInByRankAndHoldTheirCost) {
    using enum IngestQueue::Offer;
    CostWaits w;
    ASSERT_EQ(w.offer(9, 70), Queued);
    ASSERT_TRUE(w.q.try_receive());  // it counts until finished
    ASSERT_EQ(w.offer(1, 20), Queued);
    ASSERT_EQ(w.offer(2, 5), Queued);
    ASSERT_EQ(w.offer(3, 1), Queued);  // 96 in all
    const auto a_first = w.wait(1, 5, "a first");
    EXPECT_NE(a_first, 0u);
    EXPECT_NE(w.wait(2, 5, "b first"), 0u);
    EXPECT_NE(w.wait(2, 20, "b over its share"), 0u);
    EXPECT_NE(w.wait(3, 30, "c over its share"), 0u);
    EXPECT_NE(w.wait(4, 20, "d heavy, holding none"), 0u);
    EXPECT_EQ(w.wait(5, 2, "e light, holding none"), 0u);  // in the reserve at once
    EXPECT_NE(w.wait(6, 4, "f light, holding none"), 0u);  // 98 held: waits, ahead of d
    EXPECT_EQ(w.told, (std::vector<std::string>{"e light, holding none"}));
    // A new batch waits behind those in line, also of a client holding none.
    EXPECT_EQ(w.offer(1, 1), Full);
    EXPECT_EQ(w.offer(7, 1), Full);
    EXPECT_EQ(w.q.cost(), 98u);

    w.q.batches_finished(1);  // 70 given back
    EXPECT_EQ(w.told, (std::vector<std::string>{"e light, holding none", "f light, holding none", "b first",
                                                "a first", "d heavy, holding none"}));
    EXPECT_FALSE(w.q.cancel_cost_wait(a_first));
    EXPECT_EQ(w.q.cost(), 62u);
    EXPECT_EQ(w.q.cost_waiters(), 2u);  // both past their shares

    // A hold queues its batch whatever else holds cost, and counts on as its batch's.
    const auto accepted = w.q.accepted();
    EXPECT_EQ(w.q.offer(batch("a1"), w.room(1), std::move(w.held["a first"])), Queued);
    EXPECT_EQ(w.q.accepted(), accepted + 1);
    EXPECT_EQ(w.q.cost(), 62u);
    w.held["b first"].release();  // b holds 5 again: its second wait fits its share, not the room
    EXPECT_EQ(w.told.size(), 5u);
    w.held["d heavy, holding none"].release();  // given back unused
    EXPECT_EQ(w.told.back(), "b over its share");
    EXPECT_EQ(w.q.cost(), 57u);

    auto b_room = w.room(2);
    w.q.close();
    EXPECT_EQ(w.told.back(), "c over its share");
    EXPECT_FALSE(w.held["c over its share"]);
    EXPECT_EQ(w.q.cost_waiters(), 0u);
    EXPECT_EQ(w.q.offer(batch("b2"), std::move(b_room), std::move(w.held["b over its share"])), Closed);
}

// The first wait in rank that does not fit keeps those after it waiting, though theirs would fit:
// here one larger than a share, which goes after the others.
TEST(IngestQueueCost, AWaitThatDoesNotFitKeepsThoseAfterItWaiting) {
    CostWaits w;
    ASSERT_EQ(w.offer(9, 55), IngestQueue::Offer::Queued);
    ASSERT_TRUE(w.q.try_receive());
    ASSERT_EQ(w.offer(1, 10), IngestQueue::Offer::Queued);
    EXPECT_NE(w.wait(1, 11, "1"), 0u);  // would hold 21, but 76 passes the 75 of those holding some
    EXPECT_NE(w.wait(2, 30, "2"), 0u);  // 95 fits, but goes after 1's
    EXPECT_TRUE(w.told.empty());
    w.q.batches_finished(1);
    EXPECT_EQ(w.told, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(w.q.cost(), 51u);
}

TEST(IngestQueueCost, AClosedQueueRefusesAsClosedAndTheRoomStaysWithItsProducer) {
    IngestQueue q(100, 1 << 20, 100);
    auto room = q.try_reserve(1, ClientKey::user(1));
    ASSERT_TRUE(room && *room);
    q.close();
    EXPECT_EQ(q.offer(batch("a"), std::move(*room), 1), IngestQueue::Offer::Closed);
    EXPECT_EQ(q.reservations(), 1u);
    room.reset();
    EXPECT_EQ(q.reservations(), 0u);
}

}  // namespace
}  // namespace vondrik
