#include "core/ingest/ingest_queue.hpp"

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

TEST(IngestQueue, DefaultCapacity) { EXPECT_EQ(IngestQueue().capacity(), 10'000u); }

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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sent.load());  // still waiting: nothing was taken yet
    EXPECT_EQ(id_of(q.receive()), "a");
    producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(id_of(q.receive()), "b");
    EXPECT_EQ(id_of(q.receive()), "c");
    EXPECT_EQ(q.try_receive(), std::nullopt);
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
    q.close();
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(IngestQueue, SendsFailOnceTheConsumerIsGone) {
    IngestQueue q(1);
    ASSERT_TRUE(q.send(batch("a")));
    std::atomic<int> blocked_result{-1};
    std::thread producer([&] { blocked_result = q.send(batch("b")) ? 1 : 0; });
    bool async_result = true;
    bool async_called = false;
    q.async_send(batch("c"), [&](bool ok) {
        async_called = true;
        async_result = ok;
    });
    q.close_receiver();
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

}  // namespace
}  // namespace vondrik
