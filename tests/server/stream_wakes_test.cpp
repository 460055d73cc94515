/*
 * Checks that while a StreamWakeRouting lives, one send's ready callbacks for every subscriber are
 * posted to the io_context's executor as a single job instead of running on the sending thread;
 * once the routing is destroyed, they run on the sending thread again and nothing is posted.
 */
#include "server/app/stream_wakes.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace vondrik {
namespace {

SseEventData event() {
    SseEventData e;
    e.run_id = "r";
    e.key = "loss";
    e.points = {{1.0, 0.5}};
    return e;
}

TEST(StreamWakeRouting, TheSenderPostsWakeUpsUntilTheRoutingEnds) {
    auto tx = std::make_shared<const LiveEventSender>(make_live_event_channel());
    auto first = tx->subscribe();
    auto second = tx->subscribe();
    boost::asio::io_context io;
    int woken = 0;
    {
        // Scoped to this block so its destruction ends the routing before the second send.
        const StreamWakeRouting routing(tx, io.get_executor());
        first.on_ready([&] { ++woken; });
        second.on_ready([&] { ++woken; });
        tx->send(event());
        EXPECT_EQ(woken, 0);          // not on the sending thread
        EXPECT_EQ(io.poll(), 1u);     // one job for both streams
        EXPECT_EQ(woken, 2);
    }
    (void)first.try_recv_all();
    first.on_ready([&] { ++woken; });
    tx->send(event());
    EXPECT_EQ(woken, 3);  // on the sending thread again
    // poll() left the io_context stopped once it ran out of work, so it must be restarted before
    // polling again.
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace vondrik
