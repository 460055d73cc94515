#include "server/routes/ingest.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace vondrik::routes {

namespace asio = boost::asio;

namespace {

using Outcome = std::optional<IngestQueue::Reservation>;

// One wait in line: ends once, with the reservation or at the deadline, whichever comes first
// on the waiting coroutine's executor.
template <class Handler>
struct RoomWait {
    RoomWait(Handler h, const asio::any_io_executor& executor) : handler(std::move(h)), timer(executor) {}

    void finish(Outcome outcome) {
        if (finished) return;
        finished = true;
        timer.cancel();
        std::move(handler)(std::move(outcome));
    }

    Handler handler;
    asio::steady_timer timer;
    std::uint64_t ticket = 0;
    bool finished = false;
};

}  // namespace

asio::awaitable<Outcome> reserve_room(IngestQueue& line, std::size_t bytes, ClientKey client,
                                      std::chrono::steady_clock::time_point deadline) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named and capturing only pointers and plain values: g++ 12 may destroy a closure
    // temporary of a co_await expression twice.
    auto* line_ptr = &line;
    auto* executor_ptr = &executor;
    auto initiate = [line_ptr, bytes, client, deadline, executor_ptr](auto handler) {
        const asio::any_io_executor ex = *executor_ptr;
        auto wait = std::make_shared<RoomWait<decltype(handler)>>(std::move(handler), ex);
        // The line calls back on whichever thread frees room: hand over to the executor, where
        // the timer runs too.
        wait->ticket = line_ptr->async_reserve(bytes, client, [wait, ex](IngestQueue::Reservation room) {
            auto held = std::make_shared<IngestQueue::Reservation>(std::move(room));
            asio::post(ex, [wait, held] { wait->finish(std::move(*held)); });
        });
        wait->timer.expires_at(deadline);
        wait->timer.async_wait([wait, line_ptr](boost::system::error_code ec) {
            // A wait no longer in line was admitted meanwhile: its reservation is on its way.
            if (!ec && !wait->finished && line_ptr->cancel_reserve(wait->ticket)) wait->finish(std::nullopt);
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate,
                                                                                          asio::use_awaitable);
}

}  // namespace vondrik::routes
