#pragma once

// A bounded broadcast channel: every receiver gets its own copy of each value sent after it
// subscribed. Sending never waits; a full channel overwrites its oldest value, and a receiver
// that fell behind is told how many values it missed and goes on from the oldest one kept.
//
// Receivers can be polled without blocking (try_recv) and ask for a one-shot wake-up
// (on_ready) when something arrives, which lets an event loop wait without parking a thread;
// recv blocks the calling thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace vondrik {

enum class RecvStatus {
    Value,   // `value` holds the next value
    Lagged,  // `missed` values were overwritten before this receiver got to them
    Empty,   // nothing new yet
    Closed,  // every sender is gone (or closed the channel) and everything kept was received
};

template <typename T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
    std::uint64_t missed = 0;
};

namespace detail {

template <typename T>
class BroadcastState {
public:
    explicit BroadcastState(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

    std::size_t capacity() const { return slots_.size(); }

    std::size_t send(T value) {
        std::vector<std::function<void()>> wake;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (closed_ || receivers == 0) return 0;
            slots_[tail_ % slots_.size()] = std::move(value);
            ++tail_;
            wake = take_waiters_locked();
        }
        ready_.notify_all();
        for (auto& fn : wake) fn();
        return receivers;
    }

    void close() {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            wake = take_waiters_locked();
        }
        ready_.notify_all();
        for (auto& fn : wake) fn();
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --senders_ == 0;
        }
        if (last) close();
    }

    // A new receiver starts at the current tail: it sees only what is sent from now on.
    std::pair<std::uint64_t, std::uint64_t> add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
        return {tail_, next_receiver_id_++};
    }
    void remove_receiver(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        --receivers_;
        waiters_.erase(id);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

    RecvResult<T> try_recv(std::uint64_t& next) {
        std::lock_guard lock(mutex_);
        return take_locked(next);
    }

    RecvResult<T> recv(std::uint64_t& next) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ready_locked(next); });
        return take_locked(next);
    }

    // Runs `fn` now, on this thread, if something can be received already; otherwise keeps it
    // (replacing an earlier one of the same receiver) until the next send or close.
    void on_ready(std::uint64_t id, std::uint64_t next, std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            if (!ready_locked(next)) {
                waiters_.insert_or_assign(id, std::move(fn));
                return;
            }
        }
        fn();
    }

    void cancel_ready(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        waiters_.erase(id);
    }

private:
    bool ready_locked(std::uint64_t next) const { return closed_ || next != tail_; }

    RecvResult<T> take_locked(std::uint64_t& next) {
        const std::uint64_t capacity = slots_.size();
        const std::uint64_t oldest = tail_ > capacity ? tail_ - capacity : 0;
        if (next < oldest) {
            RecvResult<T> lagged{RecvStatus::Lagged, std::nullopt, oldest - next};
            next = oldest;
            return lagged;
        }
        if (next == tail_) return RecvResult<T>{closed_ ? RecvStatus::Closed : RecvStatus::Empty};
        RecvResult<T> got{RecvStatus::Value, slots_[next % capacity]};
        ++next;
        return got;
    }

    std::vector<std::function<void()>> take_waiters_locked() {
        std::vector<std::function<void()>> wake;
        wake.reserve(waiters_.size());
        for (auto& [id, fn] : waiters_) wake.push_back(std::move(fn));
        waiters_.clear();
        return wake;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<T>> slots_;
    std::uint64_t tail_ = 0;  // position of the next value sent
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
    std::uint64_t next_receiver_id_ = 0;
    bool closed_ = false;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace detail

// One receiving end. Use it from one thread (or one strand) at a time.
template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), id_(other.id_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
            id_ = other.id_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // Never waits: the next value, a lag report, Empty or Closed.
    RecvResult<T> try_recv() { return state_->try_recv(next_); }

    // Waits for the next value, a lag report or Closed.
    RecvResult<T> recv() { return state_->recv(next_); }

    // Asks for one call of `fn` once try_recv has something other than Empty to report: at
    // once on this thread when that is so already, otherwise on the thread of the next send or
    // close, outside the channel's lock. A later call replaces a pending one. `fn` must only
    // hand the news over (post to an executor) and own whatever it touches, since it can still
    // run while cancel_ready or the receiver's destruction is under way on another thread.
    void on_ready(std::function<void()> fn) { state_->on_ready(id_, next_, std::move(fn)); }

    // Drops a pending on_ready callback.
    void cancel_ready() { state_->cancel_ready(id_); }

private:
    template <typename>
    friend class BroadcastSender;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::tie(next_, id_) = state_->add_receiver();
    }

    void release() {
        if (state_) state_->remove_receiver(id_);
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
};

// The sending end; copies share the channel, which closes when the last copy is gone.
template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        state_->add_sender();
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (state_) state_->remove_sender();
    }

    // Hands `value` to every current receiver and answers how many there were; with none the
    // value is dropped and 0 is answered. Never waits.
    std::size_t send(T value) const { return state_->send(std::move(value)); }

    // A receiver of everything sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const { return state_->receiver_count(); }
    std::size_t capacity() const { return state_->capacity(); }

    // Ends the channel for every sender: later sends are dropped, receivers get what is kept
    // and then Closed.
    void close() const { state_->close(); }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vondrik
