#include "core/ingest/ingest_queue.hpp"

#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

// A batch recognisable by its run id.
EnvelopeBatch batch(const std::string& id) { return {Envelope{"metric", id, 0, 0.0, "", {}}}; }
std::string id_of(const std::optional<EnvelopeBatch>& b) { return b && !b->empty() ? b->front().run_id : "<none>"; }

// Until `q` reports `n` sends waiting for room: only then does a test know that the producer it
// started is waiting, and not merely about to call.
void wait_for_blocked_senders(const IngestQueue& q, std::size_t n) {
    while (q.waiting_senders() != n) std::this_thread::yield();
}

TEST(IngestQueue, DefaultBounds) {
    IngestQueue q;
    EXPECT_EQ(q.capacity(), 10'000u);
    EXPECT_EQ(q.max_bytes(), std::size_t{256} << 20);
}

TEST(IngestQueue, ProducerWaitsForRoomAndOrderIsKept) {
    IngestQueue q(2);
    ASSERT_TRUE(q.send(batch("a"), 1));
    ASSERT_TRUE(q.send(batch("b"), 1));
    auto c = batch("c");
    EXPECT_EQ(q.try_send(c, 1), IngestQueue::TrySendResult::Full);
    EXPECT_EQ(id_of(c), "c");  // untouched when refused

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
    auto a = batch("a");
    auto b = batch("b");
    auto c = batch("c");
    EXPECT_EQ(q.try_send(a, 600), IngestQueue::TrySendResult::Sent);
    EXPECT_EQ(q.try_send(b, 401), IngestQueue::TrySendResult::Full);
    EXPECT_EQ(q.try_send(c, 400), IngestQueue::TrySendResult::Sent);  // exactly at the bound
    EXPECT_EQ(q.bytes(), 1000u);

    std::thread producer([&] { EXPECT_TRUE(q.send(batch("d"), 700)); });
    wait_for_blocked_senders(q, 1);
    EXPECT_EQ(id_of(q.receive()), "a");  // 400 left: 700 does not fit yet
    EXPECT_EQ(q.waiting_senders(), 1u);
    EXPECT_EQ(id_of(q.receive()), "c");
    producer.join();
    EXPECT_EQ(q.bytes(), 700u);
    EXPECT_EQ(id_of(q.receive()), "d");
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(IngestQueue, BatchLargerThanTheBoundIsTakenIntoAnEmptyQueueOnly) {
    IngestQueue q(100, 1000);
    auto small = batch("small");
    ASSERT_EQ(q.try_send(small, 10), IngestQueue::TrySendResult::Sent);
    auto big = batch("big");
    EXPECT_EQ(q.try_send(big, 5000), IngestQueue::TrySendResult::Full);
    std::thread producer([&] { EXPECT_TRUE(q.send(std::move(big), 5000)); });
    wait_for_blocked_senders(q, 1);
    EXPECT_EQ(id_of(q.receive()), "small");
    producer.join();
    auto after = batch("after");
    EXPECT_EQ(q.try_send(after, 1), IngestQueue::TrySendResult::Full);  // the big one fills it
    EXPECT_EQ(id_of(q.receive()), "big");
    EXPECT_EQ(q.try_send(after, 1), IngestQueue::TrySendResult::Sent);
}

TEST(IngestQueue, FreedBytesAdmitSeveralWaitingAsyncSendsInOrder) {
    IngestQueue q(100, 1000);
    std::vector<std::string> admitted;
    auto note = [&](std::string id) { return [&admitted, id](bool ok) { admitted.push_back(ok ? id : "!" + id); }; };
    q.async_send(batch("a"), 900, note("a"));
    q.async_send(batch("b"), 300, note("b"));
    q.async_send(batch("c"), 300, note("c"));
    q.async_send(batch("d"), 500, note("d"));
    EXPECT_EQ(admitted, (std::vector<std::string>{"a"}));
    auto x = batch("x");
    EXPECT_EQ(q.try_send(x, 1), IngestQueue::TrySendResult::Full);  // no overtaking waiting sends

    EXPECT_EQ(id_of(q.receive()), "a");  // b and c fit together, d not after them
    EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(q.bytes(), 600u);
    EXPECT_EQ(q.close_receiver(), 3u);  // b and c queued, d waiting
    EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "c", "!d"}));
    EXPECT_EQ(q.bytes(), 0u);
}

// Room taken ahead of a batch counts as queued and waits in the same line as sends; the batch
// later goes into it without waiting, and room given back lets the next in.
TEST(IngestQueue, ReservationsHoldRoomInTheLineOfSends) {
    IngestQueue q(3, 1000);
    std::vector<std::string> admitted;
    std::vector<IngestQueue::Reservation> rooms;
    rooms.reserve(8);  // callbacks add to it while one of its elements is being resized
    auto reserve = [&](std::string id, std::size_t bytes) {
        q.async_reserve(bytes, [&, id](IngestQueue::Reservation room) {
            admitted.push_back(room ? id : "!" + id);
            rooms.push_back(std::move(room));
        });
    };
    reserve("r1", 600);
    reserve("r2", 600);  // waits: 400 left
    q.async_send(batch("s"), 100, [&](bool ok) { admitted.push_back(ok ? "s" : "!s"); });
    EXPECT_EQ(admitted, (std::vector<std::string>{"r1"}));
    EXPECT_EQ(q.bytes(), 600u);
    EXPECT_EQ(q.waiting_senders(), 2u);

    // The decoded batch turned out smaller: the rest of the room lets r2 and then s in.
    rooms[0].resize(300);
    EXPECT_EQ(admitted, (std::vector<std::string>{"r1", "r2", "s"}));
    EXPECT_EQ(q.bytes(), 1000u);
    EXPECT_EQ(q.reservations(), 2u);

    // A send into held room never waits, though the queue has no place left by count.
    auto full = batch("full");
    EXPECT_EQ(q.try_send(full, 1), IngestQueue::TrySendResult::Full);
    ASSERT_TRUE(q.send(batch("r1"), std::move(rooms[0])));
    EXPECT_EQ(q.reservations(), 1u);
    EXPECT_EQ(q.bytes(), 1000u);
    EXPECT_EQ(id_of(q.receive()), "s");
    EXPECT_EQ(id_of(q.receive()), "r1");
    EXPECT_EQ(q.bytes(), 600u);

    // Dropped room is given back whole; after close a waiting reservation is refused, and a held
    // one can no longer send.
    rooms[1] = {};
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.reservations(), 0u);
    reserve("r3", 2000);  // larger than the bound: taken into an empty queue
    reserve("r4", 1);
    EXPECT_EQ(admitted.back(), "r3");
    q.close();
    EXPECT_EQ(admitted.back(), "!r4");
    EXPECT_FALSE(q.send(batch("r3"), std::move(rooms[2])));
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.reservations(), 0u);
}

TEST(IngestQueue, CloseKeepsBufferedBatchesForTheConsumer) {
    IngestQueue q(4);
    ASSERT_TRUE(q.send(batch("a"), 1));
    ASSERT_TRUE(q.send(batch("b"), 1));
    q.close();
    EXPECT_FALSE(q.send(batch("c"), 1));
    auto d = batch("d");
    EXPECT_EQ(q.try_send(d, 1), IngestQueue::TrySendResult::Closed);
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
    bool async_result = true;
    bool async_called = false;
    q.async_send(batch("c"), 1, [&](bool ok) {
        async_called = true;
        async_result = ok;
    });
    EXPECT_EQ(q.close_receiver(), 2u);  // "a" queued, "c" waiting
    producer.join();
    EXPECT_EQ(blocked_result.load(), 0);
    EXPECT_TRUE(async_called);
    EXPECT_FALSE(async_result);
    EXPECT_TRUE(q.is_closed());
    EXPECT_FALSE(q.send(batch("d"), 1));
    auto e = batch("e");
    EXPECT_EQ(q.try_send(e, 1), IngestQueue::TrySendResult::Closed);
    std::optional<bool> late;
    q.async_send(batch("f"), 1, [&](bool ok) { late = ok; });
    EXPECT_EQ(late, false);
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(IngestQueue, AsyncSendCompletesWhenRoomFrees) {
    IngestQueue q(1);
    std::vector<std::pair<std::string, bool>> done;
    q.async_send(batch("a"), 1, [&](bool ok) { done.emplace_back("a", ok); });
    ASSERT_EQ(done.size(), 1u);  // room at once: told immediately
    q.async_send(batch("b"), 1, [&](bool ok) { done.emplace_back("b", ok); });
    q.async_send(batch("c"), 1, [&](bool ok) { done.emplace_back("c", ok); });
    auto x = batch("x");
    EXPECT_EQ(q.try_send(x, 1), IngestQueue::TrySendResult::Full);  // no overtaking waiting sends
    EXPECT_EQ(done.size(), 1u);

    EXPECT_EQ(id_of(q.receive()), "a");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1], std::make_pair(std::string("b"), true));
    EXPECT_EQ(q.size(), 1u);

    q.close();  // "c" never got room
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2], std::make_pair(std::string("c"), false));
    EXPECT_EQ(id_of(q.receive()), "b");
    EXPECT_EQ(q.receive(), std::nullopt);
}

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
                if (k % 2 == 0) {
                    ASSERT_TRUE(q.send(std::move(b), 1));
                } else {
                    std::promise<bool> sent;
                    q.async_send(std::move(b), 1, [&](bool ok) { sent.set_value(ok); });
                    ASSERT_TRUE(sent.get_future().get());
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
    std::optional<bool> admitted;
    q.async_send(batch("c"), 1, [&](bool sent) { admitted = sent; });
    EXPECT_EQ(q.accepted(), 2u);  // c waits for room: nobody acknowledged it yet
    EXPECT_EQ(q.wait_settled(0, 0ms), Wait::Settled);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Stalled);

    ASSERT_EQ(id_of(q.receive()), "a");
    EXPECT_EQ(admitted, true);
    EXPECT_EQ(q.accepted(), 3u);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Stalled);  // taken is not finished
    q.batches_finished(1);
    EXPECT_EQ(q.wait_settled(1, 0ms), Wait::Settled);

    ASSERT_EQ(id_of(q.receive()), "b");  // in the consumer's hands
    EXPECT_EQ(q.close_receiver(), 1u);   // c
    EXPECT_EQ(q.settled(), 2u);
    EXPECT_EQ(q.wait_settled(3, 0ms), Wait::Stalled);
    q.batches_finished(1);
    EXPECT_EQ(q.settled(), 3u);
    EXPECT_EQ(q.wait_settled(3, 0ms), Wait::Settled);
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
        q.check_stalls();  // both would end here, were the stored batch not counted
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
    q.check_stalls();
    EXPECT_EQ(q.check_stall(id), 1ns);
    clock.advance(1ns);
    EXPECT_EQ(q.check_stall(id), std::nullopt);  // told Stalled just now
    EXPECT_EQ(stalled.get_future().get(), Wait::Stalled);
    q.check_stalls();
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

}  // namespace
}  // namespace vondrik
