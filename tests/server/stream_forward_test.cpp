// The live stream's forwarding loop against a scripted connection on a fake clock: events keep
// arriving while the stream writes, and it must still send the same frames, in the same order,
// with keep-alives and lag handled as one event at a time would.

#include "server/routes/stream_forward.hpp"
#include "server/routes/stream_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::routes {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

SseEventData event(std::string run_id, double step, std::string key = "loss") {
    return SseEventData{std::move(run_id), std::move(key), "train", {{step, step / 4}}};
}

std::string frames_of(const std::vector<SseEventData>& events) {
    std::string out;
    for (const auto& e : events) out += metric_event_frame(e);
    return out;
}

// A connection whose writes and waits finish at once. Each write runs the next publishing step,
// so events arrive while the stream is writing; each wait follows the script (a time-out moves
// the clock to the deadline), and a wait past the script's end reports the client gone.
class ScriptedStream final : public http::EventStream {
public:
    struct Wait {
        http::Wake wake;
        Clock::duration passes{};  // for Notified: how long the wait took
        std::vector<SseEventData> published;
        std::function<void()> then;  // runs after publishing
    };

    ScriptedStream(LiveEventSender& tx, std::deque<std::function<void()>> during_writes, std::deque<Wait> waits)
        : tx_(tx), during_writes_(std::move(during_writes)), waits_(std::move(waits)) {}

    boost::asio::awaitable<bool> send(std::string_view data) override {
        writes.emplace_back(data);
        write_times.push_back(now);
        if (!during_writes_.empty()) {
            auto step = std::move(during_writes_.front());
            during_writes_.pop_front();
            step();
        }
        co_return true;
    }

    boost::asio::awaitable<http::Wake> wait(std::chrono::milliseconds timeout) override {
        if (waits_.empty()) co_return http::Wake::Closed;
        Wait next = std::move(waits_.front());
        waits_.pop_front();
        now += next.wake == http::Wake::TimedOut ? Clock::duration(timeout) : next.passes;
        if (!next.published.empty()) tx_.send_all(std::move(next.published));
        if (next.then) next.then();
        co_return next.wake;
    }

    std::function<void()> notifier() override {
        return [] {};
    }
    bool open() const override { return true; }
    void abort() override {}

    Clock::time_point now{};
    std::vector<std::string> writes;
    std::vector<Clock::time_point> write_times;

private:
    LiveEventSender& tx_;
    std::deque<std::function<void()>> during_writes_;
    std::deque<Wait> waits_;
};

// Forwards the events of run "r", entered in `registry` (a registry of its own when none).
void forward(std::shared_ptr<LiveEventReceiver> rx, ScriptedStream& stream, OpenStreams* registry = nullptr) {
    OpenStreams own;
    auto open = (registry ? *registry : own).enter("r");
    open->opened("p");
    boost::asio::io_context io;
    KeepAlive keep_alive{seconds(15), [&stream] { return stream.now; }};
    boost::asio::co_spawn(io, forward_events(std::move(rx), std::move(open), stream.now, stream, keep_alive),
                          [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                          });
    io.run();
}

TEST(StreamForward, SameFramesWhenEventsArriveFasterThanTheyAreWritten) {
    LiveEventSender tx = make_live_event_channel();
    auto rx = std::make_shared<LiveEventReceiver>(tx.subscribe());

    // Waiting before the first write: two batches, with other runs mixed in ("r2" only starts
    // like "r").
    tx.send_all({event("r", 1, "a"), event("r2", 1), event("r", 1, "b")});
    tx.send(event("q", 1));
    const std::string first = frames_of({event("r", 1, "a"), event("r", 1, "b")});
    ASSERT_EQ(first.substr(0, first.find('\n')), R"(data: {"context":"train","key":"a","points":[[1.0,0.25]]})");

    // More than the channel holds arrives during the third write: the stream goes on with the
    // newest it still holds, without a notice.
    std::vector<SseEventData> flood;
    for (int i = 0; i < 2'100; ++i) flood.push_back(event(i % 7 == 0 ? "q" : "r", 100 + i));
    const std::vector<SseEventData> kept(flood.end() - kLiveEventCapacity, flood.end());
    std::vector<SseEventData> kept_of_run;
    for (const auto& e : kept) {
        if (e.run_id == "r") kept_of_run.push_back(e);
    }

    std::deque<std::function<void()>> during_writes = {
        [&] {
            tx.send_all({event("r", 2), event("q", 2)});
            tx.send(event("r", 3, "c"));
        },
        [&] {
            for (std::size_t at = 0; at < flood.size(); at += 700)
                tx.send_all(std::vector<SseEventData>(flood.begin() + at, flood.begin() + at + 700));
        },
        [] {},
        // During the keep-alive: one last event, then the channel ends.
        [&] {
            tx.send(event("r", 9));
            tx.close();
        },
    };
    // After the flood, only another run's event within the next 5 s: the keep-alive is still
    // due 15 s after the last frame.
    std::deque<ScriptedStream::Wait> waits = {
        {http::Wake::Notified, seconds(5), {event("q", 5)}},
        {http::Wake::TimedOut, {}, {}},
    };
    ScriptedStream stream(tx, std::move(during_writes), std::move(waits));

    forward(std::move(rx), stream);

    const std::vector<std::string> expected = {
        first,
        frames_of({event("r", 2), event("r", 3, "c")}),
        frames_of(kept_of_run),
        ":\n\n",
        frames_of({event("r", 9)}),
    };
    ASSERT_EQ(stream.writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stream.writes[i], expected[i]);
    }
    EXPECT_EQ(stream.write_times[3] - stream.write_times[2], seconds(15));
}

TEST(StreamForward, KeepAlivesOnlyWhileQuietAndEndWhenTheClientLeaves) {
    LiveEventSender tx = make_live_event_channel();
    auto rx = std::make_shared<LiveEventReceiver>(tx.subscribe());
    std::deque<ScriptedStream::Wait> waits = {
        {http::Wake::TimedOut, {}, {}},
        {http::Wake::Notified, seconds(3), {event("r", 1)}},
        {http::Wake::TimedOut, {}, {}},
        {http::Wake::TimedOut, {}, {}},
    };
    ScriptedStream stream(tx, {}, std::move(waits));

    forward(std::move(rx), stream);

    EXPECT_EQ(stream.writes, (std::vector<std::string>{":\n\n", frames_of({event("r", 1)}), ":\n\n", ":\n\n"}));
    const auto start = Clock::time_point{};
    EXPECT_EQ(stream.write_times,
              (std::vector<Clock::time_point>{start + seconds(15), start + seconds(18), start + seconds(33),
                                              start + seconds(48)}));
}

}  // namespace
}  // namespace vondrik::routes

namespace vondrik::routes {
namespace {

// What the stream took after a deletion of its run began may be the next owner's: it is sent
// only when the deletion removed nothing. Keep-alives go on meanwhile.
TEST(StreamForward, WhatWasTakenDuringADeletionIsSentOnlyWhenItRemovedNothing) {
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "refused");
        LiveEventSender tx = make_live_event_channel();
        auto rx = std::make_shared<LiveEventReceiver>(tx.subscribe());
        OpenStreams registry;
        std::optional<OpenStreams::Deleting> deleting;
        std::deque<ScriptedStream::Wait> waits = {
            // The deletion begins while the stream sleeps; an event follows.
            {http::Wake::Notified, seconds(1), {}, [&] {
                 deleting.emplace(registry.deleting_run("r"));
                 tx.send(event("r", 2));
             }},
            {http::Wake::TimedOut, {}, {}},
            {http::Wake::Notified, seconds(1), {}, [&] {
                 if (!removed) deleting->keep();
                 deleting.reset();
             }},
        };
        ScriptedStream stream(tx, {}, std::move(waits));

        forward(std::move(rx), stream, &registry);

        std::vector<std::string> expected = {":\n\n"};
        if (!removed) expected.push_back(frames_of({event("r", 2)}));
        EXPECT_EQ(stream.writes, expected);
    }
}

}  // namespace
}  // namespace vondrik::routes
