#pragma once

// An asynchronous wait with a deadline, for waits that some other thread ends (room in a line,
// the writer settling batches) and that give up when their time is over, without holding a thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vondrik::routes {

// Ends the wait with its result; the first call counts. Safe from any thread.
template <class Result>
using Tell = std::function<void(Result)>;

namespace detail {

template <class Result, class Expire>
struct DeadlineTimer {
    DeadlineTimer(const boost::asio::any_io_executor& executor, Expire e)
        : timer(boost::asio::make_strand(executor)), expire(std::move(e)) {}
    boost::asio::steady_timer timer;
    Expire expire;
    Tell<Result> tell;
    std::shared_ptr<std::atomic<bool>> told;
};

// Asks `expire` once the time set is over, and again when it answers a later time. Runs on the
// timer's strand only.
template <class Result, class Expire>
void watch(const std::shared_ptr<DeadlineTimer<Result, Expire>>& watch_state,
           std::chrono::steady_clock::time_point at) {
    watch_state->timer.expires_at(at);
    watch_state->timer.async_wait([watch_state](const boost::system::error_code& ec) {
        if (ec || watch_state->told->load()) return;
        if (const auto again = watch_state->expire(watch_state->tell)) watch(watch_state, *again);
    });
}

}  // namespace detail

// Runs `start(tell)`, which begins a wait that some thread ends by calling `tell(result)`, and
// resumes with that result on the calling coroutine's executor. When `first_check` comes first,
// `expire(tell)` is called there, on a strand of its own: it ends the wait (telling, or finding it
// told meanwhile) and answers nothing, or answers when to ask again. Both callables are copied;
// `expire` must stay valid until the wait has ended.
template <class Result, class Start, class Expire>
boost::asio::awaitable<Result> wait_with_deadline(Start start, Expire expire,
                                                  std::chrono::steady_clock::time_point first_check) {
    namespace asio = boost::asio;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<detail::DeadlineTimer<Result, Expire>>(executor, std::move(expire));
    timer->told = std::make_shared<std::atomic<bool>>(false);
    // Named and capturing only pointers and plain values: g++ 12 may destroy a closure
    // temporary of a co_await expression twice.
    auto* timer_ptr = &timer;
    auto* start_ptr = &start;
    auto* executor_ptr = &executor;
    auto initiate = [timer_ptr, start_ptr, executor_ptr, first_check](auto handler) {
        // Tell wants a copyable callable; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const auto& timer = *timer_ptr;
        timer->tell = [shared, told = timer->told, ex = *executor_ptr](Result result) {
            if (told->exchange(true)) return;
            asio::post(ex, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        };
        (*start_ptr)(timer->tell);
        if (!timer->told->load())
            asio::post(timer->timer.get_executor(), [timer, first_check] { detail::watch(timer, first_check); });
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(initiate,
                                                                                               asio::use_awaitable);
    // The timer holds the wait, its tell included: it goes once cancelled.
    asio::post(timer->timer.get_executor(), [timer] {
        timer->timer.cancel();
        timer->tell = nullptr;
    });
    co_return result;
}

}  // namespace vondrik::routes
