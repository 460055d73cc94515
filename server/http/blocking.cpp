#include "server/http/blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vondrik::http {

namespace asio = boost::asio;

struct BlockingPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->pool.join(); }

asio::awaitable<void> BlockingPool::run(std::function<void()> work) {
    auto caller = co_await asio::this_coro::executor;
    // Named and capturing only pointers: g++ 12 destroys closure temporaries of a co_await
    // expression twice, which must stay harmless.
    auto* pool = &impl_->pool;
    auto* work_ptr = &work;
    auto* caller_ptr = &caller;
    auto initiate = [pool, work_ptr, caller_ptr](auto handler) {
        auto ex = asio::get_associated_executor(handler, *caller_ptr);
        asio::post(*pool, [work_ptr, handler = std::move(handler), ex]() mutable {
            (*work_ptr)();
            asio::post(ex, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace vondrik::http
