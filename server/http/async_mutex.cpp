/*
 * Implements AsyncMutex with a std::mutex that guards a locked flag and a first-in, first-out
 * queue of resume callbacks. unlock hands the mutex straight to the first waiter, so locked_ stays
 * true while anyone waits. That waiter resumes through a post on its own executor.
 */
#include "server/http/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace vondrik::http {

namespace asio = boost::asio;

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
        // What this lock held is released first, so a lock that is moved onto never keeps its old
        // mutex locked.
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncLock::release() {
    // The exchange makes a second release, or the destructor after an explicit release(), do
    // nothing.
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

asio::awaitable<AsyncLock> AsyncMutex::lock() {
    {
        std::lock_guard guard(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return AsyncLock(this);
        }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            // The handler is moved into a shared_ptr because std::function needs a copyable
            // callable, and resume only copies the pointer.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared] {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, std::move(*shared));
            };
            std::unique_lock guard(mutex_);
            // Checked again under the lock: the mutex may have been freed since the fast path, and
            // with no waiter queued nothing would ever hand it over.
            if (!locked_) {
                locked_ = true;
                guard.unlock();
                resume();
                return;
            }
            waiters_.push_back(std::move(resume));
        },
        asio::use_awaitable);
    // Reached only after locked_ was set on this waiter's behalf, by the recheck or by unlock, so
    // the lock is already owned.
    co_return AsyncLock(this);
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Ownership passes straight to the next waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // Runs outside the std::mutex. It only posts the waiter's handler, so the waiter resumes on
    // its own executor and not inside unlock.
    next();
}

}  // namespace vondrik::http
