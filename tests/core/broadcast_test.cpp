/*
 * Exercises a bounded broadcast channel in which every receiver sees each later value, shared
 * rather than copied. A receiver that falls behind the capacity is told how many values it lost,
 * and then resumes with the oldest value still held. Closing, explicitly or when the last sender
 * copy goes, reaches every receiver after its remaining values. The tests also cover the other
 * wake-up paths: one-shot ready callbacks, an optional runner that takes a send's wake-ups and
 * dropped values as a single job, and blocking receives across threads.
 */
#include "core/taps/broadcast.hpp"
#include "core/taps/sse_tap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vondrik {
namespace {

// What a receiver reports, as text: "3" a value, "lag 2", "empty", "closed".
std::string show(const RecvResult<int>& r) {
    switch (r.status) {
        // A Value result carries the value through a pointer-like member, dereferenced here.
        case RecvStatus::Value: return std::to_string(*r.value);
        case RecvStatus::Lagged: return "lag " + std::to_string(r.missed);
        case RecvStatus::Empty: return "empty";
        case RecvStatus::Closed: return "closed";
    }
    return "?";
}

std::vector<std::string> poll(BroadcastReceiver<int>& rx, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.push_back(show(rx.try_recv()));
    return out;
}

// Each case sends 0..sent-1 into a fresh channel with one receiver. Any excess over the capacity
// shows up as a single lag report before the oldest value kept. For example, capacity 4 with 6
// sent loses 0 and 1 ("lag 2"), then yields 2 through 5.
TEST(Broadcast, CapacityAndLag) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<std::string> first;  // what the receiver reports first
    };
    const std::vector<Case> cases = {
        {4, 3, {"0", "1", "2", "empty"}},
        {4, 4, {"0", "1", "2", "3", "empty"}},
        {4, 6, {"lag 2", "2", "3", "4", "5", "empty"}},
        {4, 13, {"lag 9", "9", "10"}},
        {1, 3, {"lag 2", "2", "empty"}},
        {kLiveEventCapacity, 2'050, {"lag 2", "2", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
        BroadcastSender<int> tx(c.capacity);
        auto rx = tx.subscribe();
        // `send` returns how many receivers it reached, here the single subscriber.
        for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
        EXPECT_EQ(poll(rx, static_cast<int>(c.first.size())), c.first);
    }
}

// What one try_recv_all step reports, as text: "lag 2", the values, then "closed" if so.
std::vector<std::string> take_all(BroadcastReceiver<int>& rx) {
    // One snapshot: the lag count applies before its values, and closed is reported only after all
    // of them.
    const auto ready = rx.try_recv_all();
    std::vector<std::string> out;
    if (ready.missed() != 0) out.push_back("lag " + std::to_string(ready.missed()));
    ready.for_each([&](int v) { out.push_back(std::to_string(v)); });
    if (ready.closed()) out.push_back("closed");
    return out;
}

TEST(Broadcast, TakesEverythingReadyInOneStep) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::vector<int>> sends;  // each one send_all
        std::vector<std::string> first;       // the first step
    };
    const std::vector<Case> cases = {
        {"several sends", 8, {{0, 1}, {2}, {3, 4, 5}}, {"0", "1", "2", "3", "4", "5"}},
        {"lag inside a send", 4, {{0, 1, 2}, {3}, {4, 5}}, {"lag 2", "2", "3", "4", "5"}},
        {"one send larger than the channel", 4, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"lag 6", "6", "7", "8", "9"}},
        {"empty sends publish nothing", 4, {{}, {1}, {}}, {"1"}},
        {"nothing sent", 4, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BroadcastSender<int> tx(c.capacity);
        auto rx = tx.subscribe();
        // A second receiver reads the same sends one value at a time, so both paths must report
        // identically.
        auto one_by_one = tx.subscribe();
        for (const auto& values : c.sends) tx.send_all(values);
        EXPECT_EQ(take_all(rx), c.first);
        // The first step drained everything, so a second step reports nothing.
        EXPECT_EQ(take_all(rx), std::vector<std::string>{});
        // The same values as single steps would give.
        std::vector<std::string> single;
        for (auto r = one_by_one.try_recv(); r.status != RecvStatus::Empty; r = one_by_one.try_recv())
            single.push_back(show(r));
        EXPECT_EQ(single, c.first);
    }

    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    tx.send_all({1, 2});
    EXPECT_EQ(show(rx.try_recv()), "1");
    tx.send(3);
    tx.close();
    // Values still queued are delivered before the close, all in one step.
    EXPECT_EQ(take_all(rx), (std::vector<std::string>{"2", "3", "closed"}));
    EXPECT_EQ(take_all(rx), std::vector<std::string>{"closed"});
}

TEST(Broadcast, ReceiversShareOneCopyOfEachValue) {
    BroadcastSender<std::string> tx(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    tx.send_all({"x", "y"});
    std::vector<const std::string*> seen_a;
    a.try_recv_all().for_each([&](const std::string& v) { seen_a.push_back(&v); });
    const auto kept = b.try_recv();
    ASSERT_EQ(seen_a.size(), 2u);
    // The same address seen by both receivers means the channel holds one copy, shared by all of
    // them.
    EXPECT_EQ(kept.value.get(), seen_a[0]);
    // A value taken stays valid after the channel has dropped it.
    for (int i = 0; i < 8; ++i) tx.send("z");
    EXPECT_EQ(*kept.value, "x");
}

TEST(Broadcast, ReceiversAreIndependentAndSeeOnlyLaterValues) {
    BroadcastSender<int> tx(3);
    // With no receivers, a value is not kept for later subscribers.
    EXPECT_EQ(tx.send(100), 0u);  // nobody listens: dropped
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    EXPECT_EQ(show(early.try_recv()), "1");
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    for (int v : {2, 3, 4, 5}) EXPECT_EQ(tx.send(v), 2u);
    // Capacity 3 holding 2 to 5 loses 2. The late receiver lost it as well, since it subscribed
    // after 1 was taken.
    EXPECT_EQ(poll(early, 5), (std::vector<std::string>{"lag 1", "3", "4", "5", "empty"}));
    EXPECT_EQ(poll(late, 5), (std::vector<std::string>{"lag 1", "3", "4", "5", "empty"}));
    { auto gone = std::move(late); }
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.send(6), 1u);
    EXPECT_EQ(show(early.try_recv()), "6");
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesOrOnRequest) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    // Copies of a sender share one channel. It closes only when the last copy is destroyed.
    std::optional<BroadcastSender<int>> copy = *tx;
    tx->send(1);
    tx.reset();
    EXPECT_EQ(show(rx.try_recv()), "1");
    EXPECT_EQ(show(rx.try_recv()), "empty");  // a copy still sends
    copy->send(2);
    copy.reset();
    EXPECT_EQ(poll(rx, 3), (std::vector<std::string>{"2", "closed", "closed"}));

    BroadcastSender<int> explicit_close(4);
    auto rx2 = explicit_close.subscribe();
    explicit_close.send(7);
    explicit_close.close();
    // After close, a send reaches nobody, and a new subscriber sees closed at once.
    EXPECT_EQ(explicit_close.send(8), 0u);
    auto after = explicit_close.subscribe();
    EXPECT_EQ(poll(rx2, 2), (std::vector<std::string>{"7", "closed"}));
    EXPECT_EQ(show(after.try_recv()), "closed");
}

TEST(Broadcast, WakeUpCallbacks) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    int calls = 0;

    // A callback fires once, on the next send, and must be registered again to fire again.
    rx.on_ready([&] { ++calls; });
    EXPECT_EQ(calls, 0);  // nothing to receive yet
    tx.send(1);
    EXPECT_EQ(calls, 1);
    tx.send(2);
    EXPECT_EQ(calls, 1);  // one-shot

    rx.on_ready([&] { ++calls; });
    EXPECT_EQ(calls, 2);  // something is waiting already: called at once

    EXPECT_EQ(poll(rx, 3), (std::vector<std::string>{"1", "2", "empty"}));
    rx.on_ready([&] { ++calls; });
    // A cancelled callback is not called by later sends.
    rx.cancel_ready();
    tx.send(3);
    EXPECT_EQ(calls, 2);

    EXPECT_EQ(show(rx.try_recv()), "3");
    int replaced = 0;
    rx.on_ready([&] { ++replaced; });
    rx.on_ready([&] { ++calls; });  // replaces the first
    // Close wakes the pending callback: only the latest registration runs.
    tx.close();
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(show(rx.try_recv()), "closed");
}


// With a runner, a send hands its wake-ups over as one job and runs none itself; the values that
// fell out of the channel are let go by that job, not by the sender.
TEST(Broadcast, WakeRunnerTakesEachSendsAfterWork) {
    BroadcastSender<std::shared_ptr<int>> tx(2);
    std::vector<BroadcastReceiver<std::shared_ptr<int>>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
    std::vector<std::function<void()>> jobs;
    // The runner receives each send's wake-ups as one job, instead of running them on the sending
    // thread.
    tx.set_wake_runner([&](std::function<void()> job) { jobs.push_back(std::move(job)); });

    int woken = 0;
    for (auto& rx : receivers) rx.on_ready([&] { ++woken; });
    const auto first = std::make_shared<int>(1);
    tx.send(first);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(woken, 0);
    jobs[0]();
    EXPECT_EQ(woken, 3);

    // With no callback registered and no value displaced, the send produces no job.
    tx.send(std::make_shared<int>(2));  // nobody asked again, nothing dropped: no job
    EXPECT_EQ(jobs.size(), 1u);
    // Capacity 2 already holds 1 and 2, so 3 displaces 1. The displaced value travels with the
    // job, so its last reference is released only when the job is destroyed.
    tx.send(std::make_shared<int>(3));  // the first value falls out of the channel
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_GT(first.use_count(), 1);  // still held by the job, not released by the sender
    jobs.clear();
    EXPECT_EQ(first.use_count(), 1);

    // Without a runner the sending thread does it again, close included.
    tx.set_wake_runner({});
    // An empty runner restores direct calls. Values are still unread, so the callback runs at once
    // on this thread.
    receivers[0].on_ready([&] { ++woken; });  // values are waiting: called at once
    EXPECT_EQ(woken, 4);
    (void)receivers[1].try_recv_all();
    receivers[1].on_ready([&] { ++woken; });
    tx.close();
    EXPECT_EQ(woken, 5);
    EXPECT_TRUE(jobs.empty());
}

TEST(Broadcast, DroppedReceiverIsNotWoken) {
    BroadcastSender<int> tx(4);
    bool called = false;
    {
        auto rx = tx.subscribe();
        // The callback is registered on a receiver destroyed at the brace, so the send must not
        // call it.
        rx.on_ready([&] { called = true; });
    }
    tx.send(1);
    EXPECT_FALSE(called);
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, BlockingReceiveWaitsForValueAndClose) {
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    std::vector<std::string> got;
    std::thread reader([&] {
        for (;;) {
            auto r = rx.recv();
            got.push_back(show(r));
            if (r.status == RecvStatus::Closed) break;
        }
    });
    // Capacity 8 holds all five values, so the reader sees no lag even if it falls behind.
    for (int i = 0; i < 5; ++i) tx.send(i);
    tx.close();
    reader.join();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "closed"}));
}

TEST(Broadcast, WakeUpsFromAnotherThreadDeliverEverything) {
    // One thousand values fit within this capacity, so no Lagged result may appear, and every
    // value arrives in order.
    BroadcastSender<int> tx(kLiveEventCapacity);
    auto rx = tx.subscribe();
    std::thread sender([&] {
        for (int i = 0; i < 1'000; ++i) tx.send(i);
        tx.close();
    });
    // A polling loop like an event loop's: drain, then ask to be woken.
    int expected = 0;
    bool closed = false;
    while (!closed) {
        for (auto r = rx.try_recv(); r.status != RecvStatus::Empty; r = rx.try_recv()) {
            if (r.status == RecvStatus::Closed) {
                closed = true;
                break;
            }
            ASSERT_EQ(r.status, RecvStatus::Value);
            ASSERT_EQ(*r.value, expected++);
        }
        if (closed) break;
        // The flag is shared so that it outlives this iteration if the callback runs late on the
        // sender's thread.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Registering after draining loses no wake-up: if a value arrived in between, the callback
        // runs at once.
        rx.on_ready([flag] {
            flag->store(true);
            flag->notify_one();
        });
        // Blocks until the callback stores true and notifies.
        flag->wait(false);
    }
    sender.join();
    EXPECT_EQ(expected, 1'000);
}

}  // namespace
}  // namespace vondrik
