#include "core/ingest/ingest_queue.hpp"

#include "core/ingest/batch_memory.hpp"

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
    ASSERT_TRUE(q.send(batch("a")));
    ASSERT_TRUE(q.send(batch("b")));
    auto c = batch("c");
    EXPECT_EQ(q.try_send(c), IngestQueue::TrySendResult::Full);
    EXPECT_EQ(id_of(c), "c");  // untouched when refused

    std::atomic<bool> sent{false};
    std::thread producer([&] {
        EXPECT_TRUE(q.send(batch("c")));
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

TEST(IngestQueue, SendWithoutASizeCountsTheBatchItself) {
    IngestQueue q(100, 1 << 20);
    EnvelopeBatch b = batch("a");
    b.front().payload["loss"] = 0.5;
    const std::size_t expected = batch_memory(b);
    ASSERT_TRUE(q.send(std::move(b)));
    EXPECT_EQ(q.bytes(), expected);
}

TEST(IngestQueue, CloseKeepsBufferedBatchesForTheConsumer) {
    IngestQueue q(4);
    ASSERT_TRUE(q.send(batch("a")));
    ASSERT_TRUE(q.send(batch("b")));
    q.close();
    EXPECT_FALSE(q.send(batch("c")));
    auto d = batch("d");
    EXPECT_EQ(q.try_send(d), IngestQueue::TrySendResult::Closed);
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
    ASSERT_TRUE(q.send(batch("a")));
    std::atomic<int> blocked_result{-1};
    std::thread producer([&] { blocked_result = q.send(batch("b")) ? 1 : 0; });
    wait_for_blocked_senders(q, 1);
    bool async_result = true;
    bool async_called = false;
    q.async_send(batch("c"), [&](bool ok) {
        async_called = true;
        async_result = ok;
    });
    EXPECT_EQ(q.close_receiver(), 2u);  // "a" queued, "c" waiting
    producer.join();
    EXPECT_EQ(blocked_result.load(), 0);
    EXPECT_TRUE(async_called);
    EXPECT_FALSE(async_result);
    EXPECT_TRUE(q.is_closed());
    EXPECT_FALSE(q.send(batch("d")));
    auto e = batch("e");
    EXPECT_EQ(q.try_send(e), IngestQueue::TrySendResult::Closed);
    std::optional<bool> late;
    q.async_send(batch("f"), [&](bool ok) { late = ok; });
    EXPECT_EQ(late, false);
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(IngestQueue, AsyncSendCompletesWhenRoomFrees) {
    IngestQueue q(1);
    std::vector<std::pair<std::string, bool>> done;
    q.async_send(batch("a"), [&](bool ok) { done.emplace_back("a", ok); });
    ASSERT_EQ(done.size(), 1u);  // room at once: told immediately
    q.async_send(batch("b"), [&](bool ok) { done.emplace_back("b", ok); });
    q.async_send(batch("c"), [&](bool ok) { done.emplace_back("c", ok); });
    auto x = batch("x");
    EXPECT_EQ(q.try_send(x), IngestQueue::TrySendResult::Full);  // no overtaking waiting sends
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
                    ASSERT_TRUE(q.send(std::move(b)));
                } else {
                    std::promise<bool> sent;
                    q.async_send(std::move(b), [&](bool ok) { sent.set_value(ok); });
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
    ASSERT_TRUE(q.send(batch("a")));
    ASSERT_TRUE(q.send(batch("b")));
    std::optional<bool> admitted;
    q.async_send(batch("c"), [&](bool sent) { admitted = sent; });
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

// The consumer finishes a batch in every 20 ms, so a wait with a stall limit of 200 ms lasts
// twice its limit and still ends settled; a consumer that stops ends the wait one limit later.
TEST(IngestQueueProgress, AWaitLastsWhileBatchesSettleAndEndsOnceTheyStop) {
    constexpr int kBatches = 20;
    IngestQueue q;
    for (int i = 0; i < kBatches; ++i) ASSERT_TRUE(q.send(batch(std::to_string(i))));
    std::thread consumer([&] {
        while (q.settle_waiters() == 0) std::this_thread::yield();
        for (int i = 0; i < kBatches - 1; ++i) {
            ASSERT_TRUE(q.receive());
            std::this_thread::sleep_for(20ms);  // the writer's work on the batch
            q.batches_finished(1);
        }
    });
    EXPECT_EQ(q.wait_settled(kBatches - 1, 200ms), Wait::Settled);
    consumer.join();
    EXPECT_EQ(q.wait_settled(kBatches, 50ms), Wait::Stalled);
    EXPECT_EQ(q.settle_waiters(), 0u);
}

}  // namespace
}  // namespace vondrik
