#pragma once

// A mutex that coroutines wait for without blocking their thread; it may be held across waits
// (storage calls on the blocking pool). Waiters get it in the order they asked.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vondrik::http {

class AsyncMutex;

// Holds an AsyncMutex until destroyed.
class AsyncLock {
public:
    AsyncLock() = default;
    explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLock& operator=(AsyncLock&& other) noexcept;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    ~AsyncLock() { release(); }

    void release();
    bool owns() const { return mutex_ != nullptr; }

private:
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<AsyncLock> lock();

private:
    friend class AsyncLock;
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

// A value that is only reached through its AsyncMutex:
//
//   auto cache = co_await state.lttb_cache->lock();
//   auto hit = cache->get(key);
template <class T>
class Mutexed {
public:
    class Guard {
    public:
        Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        AsyncLock lock_;
        T* value_;
    };

    template <class... Args>
    explicit Mutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Guard> lock() {
        AsyncLock held = co_await mutex_.lock();
        co_return Guard(std::move(held), &value_);
    }

    // For start-up and tests, while nothing else can reach the value.
    T& unsynchronized() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace vondrik::http
