#include "server/routes/writer_wait.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vondrik::routes {

namespace asio = boost::asio;

namespace {

// The timer of one wait. Only its strand touches it: the checks below and the cancel once the
// wait has ended.
struct StallWatch {
    StallWatch(const asio::any_io_executor& executor, std::shared_ptr<IngestQueue> q)
        : timer(asio::make_strand(executor)), queue(std::move(q)) {}
    asio::steady_timer timer;
    std::shared_ptr<IngestQueue> queue;
    std::uint64_t id = 0;
};

// Asks the queue whether the wait stalled, and again when the time it answers is over: on each
// progress the limit starts anew, so the timer is set again rather than woken.
void watch_stall(const std::shared_ptr<StallWatch>& watch) {
    const auto left = watch->queue->check_stall(watch->id);
    if (!left) return;  // ended: settled, or told Stalled just now
    watch->timer.expires_after(*left);
    watch->timer.async_wait([watch](const boost::system::error_code& e) {
        if (!e) watch_stall(watch);
    });
}

}  // namespace

asio::awaitable<IngestQueue::WaitResult> wait_settled_async(std::shared_ptr<IngestQueue> queue, std::uint64_t count,
                                                            std::chrono::milliseconds stall_limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto watch = std::make_shared<StallWatch>(executor, std::move(queue));
    // Named and capturing only pointers: g++ 12 may destroy a closure temporary of a co_await
    // expression twice.
    auto* watch_ptr = &watch;
    auto* executor_ptr = &executor;
    auto initiate = [watch_ptr, executor_ptr, count, stall_limit](auto handler) {
        // The queue wants a copyable callback; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const std::shared_ptr<StallWatch>& watch = *watch_ptr;
        watch->id = watch->queue->async_wait_settled(
            count, stall_limit, [shared, ex = *executor_ptr](IngestQueue::WaitResult result) {
                asio::post(ex, [shared, result] { (*shared)(result); });
            });
        if (watch->id != 0) asio::post(watch->timer.get_executor(), [watch] { watch_stall(watch); });
    };
    const auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(IngestQueue::WaitResult)>(
        initiate, asio::use_awaitable);
    asio::post(watch->timer.get_executor(), [watch] { watch->timer.cancel(); });
    co_return result;
}

}  // namespace vondrik::routes
