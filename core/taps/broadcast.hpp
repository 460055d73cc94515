#pragma once

// A bounded broadcast channel: every receiver sees each value sent after it subscribed. Sending
// never waits; a full channel drops its oldest value, and a receiver that fell behind is told
// how many values it missed and goes on from the oldest one kept.
//
// Values are stored once and shared immutably: a send publishes one block of values, and
// receivers borrow blocks instead of copying values, so the cost of a send does not grow with
// the number of receivers (apart from waking those that asked to be woken). A receiver takes
// everything ready in one step (try_recv_all), touching the channel's lock once per step rather
// than once per value.
//
// Receivers can be polled without blocking and ask for a one-shot wake-up (on_ready) when
// something arrives, which lets an event loop wait without parking a thread; recv blocks the
// calling thread. The sender may hand those wake-ups, and the release of values no receiver can
// still get, to another thread as one job per send (set_wake_runner), so that neither many
// sleeping receivers nor freeing what they rendered slows the sending thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace vondrik {

enum class RecvStatus {
    Value,   // `value` holds the next value
    Lagged,  // `missed` values were dropped before this receiver got to them
    Empty,   // nothing new yet
    Closed,  // every sender is gone (or closed the channel) and everything kept was received
};

template <typename T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::shared_ptr<const T> value;
    std::uint64_t missed = 0;
};

namespace detail {

// Values published by one send, at positions first, first + 1, ...
template <typename T>
struct Block {
    std::uint64_t first = 0;
    std::vector<T> values;

    std::uint64_t end() const { return first + values.size(); }
};

template <typename T>
using BlockPtr = std::shared_ptr<const Block<T>>;

template <typename T>
class BroadcastState;

}  // namespace detail

// Runs the after-work of one send (wake-ups, then releasing dropped values), or has it run
// elsewhere; called on the sending thread.
using WakeRunner = std::function<void(std::function<void()>)>;

// Everything one receiver took in one step: the values in order (borrowed from the channel's
// blocks, which stay alive as long as this does), how many were missed before them, and whether
// the channel has ended after them.
template <typename T>
class Ready {
public:
    std::uint64_t missed() const { return missed_; }
    bool closed() const { return closed_; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    // Calls fn(const T&) for each value, in order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const auto& part : parts_) {
            for (std::size_t i = part.begin; i < part.end; ++i) fn(part.block->values[i]);
        }
    }

private:
    template <typename>
    friend class detail::BroadcastState;

    struct Part {
        detail::BlockPtr<T> block;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    std::vector<Part> parts_;
    std::size_t size_ = 0;
    std::uint64_t missed_ = 0;
    bool closed_ = false;
};

namespace detail {

template <typename T>
class BroadcastState {
public:
    explicit BroadcastState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::size_t capacity() const { return capacity_; }

    std::size_t send(std::vector<T> values) {
        std::deque<BlockPtr<T>> dropped;
        Waiters wake;
        std::size_t receivers = 0;
        if (receivers_.load(std::memory_order_relaxed) == 0) return 0;
        // Built before taking the lock, so receivers never wait on the allocation.
        auto block = std::make_shared<Block<T>>();
        block->values = std::move(values);
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_.load(std::memory_order_relaxed);
            if (closed_ || receivers == 0) return 0;
            if (block->values.empty()) return receivers;
            block->first = tail_;
            tail_ = block->end();
            blocks_.push_back(std::move(block));
            // Whole blocks that hold nothing a receiver may still get go; they are freed
            // outside the lock (or later, by a receiver still reading them).
            const std::uint64_t oldest = oldest_locked();
            while (blocks_.front()->end() <= oldest) {
                dropped.push_back(std::move(blocks_.front()));
                blocks_.pop_front();
            }
            wake.swap(waiters_);
        }
        ready_.notify_all();
        after_send(std::move(wake), std::move(dropped));
        return receivers;
    }

    void close() {
        Waiters wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            wake.swap(waiters_);
        }
        ready_.notify_all();
        after_send(std::move(wake), {});
    }

    // Once this returns, the previous runner is no longer running and will not be called again.
    void set_wake_runner(WakeRunner runner) {
        std::lock_guard lock(runner_mutex_);
        runner_ = std::move(runner);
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
        receivers_.fetch_add(1, std::memory_order_relaxed);
        return {tail_, next_receiver_id_++};
    }
    void remove_receiver(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        receivers_.fetch_sub(1, std::memory_order_relaxed);
        waiters_.erase(id);
    }

    std::size_t receiver_count() const { return receivers_.load(std::memory_order_relaxed); }

    RecvResult<T> try_recv(std::uint64_t& next) {
        std::lock_guard lock(mutex_);
        return take_one_locked(next);
    }

    RecvResult<T> recv(std::uint64_t& next) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ready_locked(next); });
        return take_one_locked(next);
    }

    Ready<T> try_recv_all(std::uint64_t& next) {
        Ready<T> out;
        std::lock_guard lock(mutex_);
        const std::uint64_t oldest = oldest_locked();
        if (next < oldest) {
            out.missed_ = oldest - next;
            next = oldest;
        }
        for (auto it = block_at_locked(next); it != blocks_.end(); ++it) {
            const Block<T>& block = **it;
            const auto begin = static_cast<std::size_t>(next - block.first);
            out.parts_.push_back({*it, begin, block.values.size()});
            out.size_ += block.values.size() - begin;
            next = block.end();
        }
        out.closed_ = closed_;
        return out;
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
    using Waiters = std::map<std::uint64_t, std::function<void()>>;

    // Wakes the receivers that asked, then lets go of the dropped blocks (whatever receivers
    // still read stays alive with them).
    void after_send(Waiters wake, std::deque<BlockPtr<T>> dropped) {
        if (wake.empty() && dropped.empty()) return;
        {
            std::lock_guard lock(runner_mutex_);
            if (runner_) {
                runner_([wake = std::move(wake), dropped = std::move(dropped)] {
                    for (const auto& [id, fn] : wake) fn();
                });
                return;
            }
        }
        for (const auto& [id, fn] : wake) fn();
    }

    bool ready_locked(std::uint64_t next) const { return closed_ || next != tail_; }

    std::uint64_t oldest_locked() const { return tail_ > capacity_ ? tail_ - capacity_ : 0; }

    // The block holding position `pos` (kept blocks are contiguous up to the tail), or end().
    typename std::deque<BlockPtr<T>>::const_iterator block_at_locked(std::uint64_t pos) const {
        auto it = std::upper_bound(blocks_.begin(), blocks_.end(), pos,
                                   [](std::uint64_t p, const BlockPtr<T>& b) { return p < b->first; });
        if (it == blocks_.begin()) return blocks_.end();
        --it;
        return pos < (*it)->end() ? it : blocks_.end();
    }

    RecvResult<T> take_one_locked(std::uint64_t& next) {
        const std::uint64_t oldest = oldest_locked();
        if (next < oldest) {
            RecvResult<T> lagged{RecvStatus::Lagged, nullptr, oldest - next};
            next = oldest;
            return lagged;
        }
        const auto it = block_at_locked(next);
        if (it == blocks_.end()) return RecvResult<T>{closed_ ? RecvStatus::Closed : RecvStatus::Empty};
        // Shares the block's ownership; the value itself is never copied.
        std::shared_ptr<const T> value(*it, &(*it)->values[static_cast<std::size_t>(next - (*it)->first)]);
        ++next;
        return RecvResult<T>{RecvStatus::Value, std::move(value)};
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<BlockPtr<T>> blocks_;  // ascending, contiguous, ending at tail_
    std::uint64_t tail_ = 0;          // position of the next value sent
    std::size_t senders_ = 0;
    std::atomic<std::size_t> receivers_{0};
    std::uint64_t next_receiver_id_ = 0;
    bool closed_ = false;
    Waiters waiters_;
    // Held while the runner runs: only senders take it, so receivers never wait on it.
    std::mutex runner_mutex_;
    WakeRunner runner_;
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

    // Never waits: every value ready now, after reporting what was missed. closed() tells that
    // the channel has ended and nothing will follow these values.
    Ready<T> try_recv_all() { return state_->try_recv_all(next_); }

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
    // value is dropped and 0 is answered. Never waits for a receiver.
    std::size_t send(T value) const {
        std::vector<T> one;
        one.push_back(std::move(value));
        return send_all(std::move(one));
    }

    // Like one send per value, in order, but publishes them together: receivers are woken once.
    std::size_t send_all(std::vector<T> values) const { return state_->send(std::move(values)); }

    // A receiver of everything sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    // Hands the after-work of each later send (and of close) to `runner` instead of doing it on
    // the sending thread: waking receivers and releasing the values none of them can still get.
    // An empty runner does it there again. Once this returns, the previous runner is not running
    // and is never called again.
    void set_wake_runner(WakeRunner runner) const { state_->set_wake_runner(std::move(runner)); }

    std::size_t receiver_count() const { return state_->receiver_count(); }
    std::size_t capacity() const { return state_->capacity(); }

    // Ends the channel for every sender: later sends are dropped, receivers get what is kept
    // and then Closed.
    void close() const { state_->close(); }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vondrik
