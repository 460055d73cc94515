#include "core/ingest/ingest_queue.hpp"

#include "core/ingest/batch_memory.hpp"

#include <algorithm>

namespace vondrik {

IngestQueue::IngestQueue(std::size_t capacity, std::size_t max_bytes)
    : capacity_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes) {}

IngestQueue::~IngestQueue() {
    std::deque<PendingSend> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    fail_pending(std::move(pending));
}

void IngestQueue::push_locked(Item item) {
    ++accepted_;
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
}

bool IngestQueue::send(EnvelopeBatch batch) {
    const std::size_t bytes = batch_memory(batch);
    return send(std::move(batch), bytes);
}

bool IngestQueue::send(EnvelopeBatch batch, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (open_locked() && !has_room_locked(bytes)) {
        ++waiting_senders_;
        not_full_.wait(lock, [&] { return !open_locked() || has_room_locked(bytes); });
        --waiting_senders_;
    }
    if (!open_locked()) return false;
    push_locked(Item{std::move(batch), bytes});
    lock.unlock();
    not_empty_.notify_one();
    return true;
}

IngestQueue::TrySendResult IngestQueue::try_send(EnvelopeBatch& batch) { return try_send(batch, batch_memory(batch)); }

IngestQueue::TrySendResult IngestQueue::try_send(EnvelopeBatch& batch, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) return TrySendResult::Closed;
    if (!has_room_locked(bytes)) return TrySendResult::Full;
    push_locked(Item{std::move(batch), bytes});
    lock.unlock();
    not_empty_.notify_one();
    return TrySendResult::Sent;
}

void IngestQueue::async_send(EnvelopeBatch batch, SendCallback done) {
    const std::size_t bytes = batch_memory(batch);
    async_send(std::move(batch), bytes, std::move(done));
}

void IngestQueue::async_send(EnvelopeBatch batch, std::size_t bytes, SendCallback done) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) {
        lock.unlock();
        if (done) done(false);
        return;
    }
    if (has_room_locked(bytes)) {
        push_locked(Item{std::move(batch), bytes});
        lock.unlock();
        not_empty_.notify_one();
        if (done) done(true);
        return;
    }
    pending_.push_back(PendingSend{Item{std::move(batch), bytes}, std::move(done)});
}

EnvelopeBatch IngestQueue::pop_locked(std::vector<SendCallback>& admitted) {
    Item front = std::move(items_.front());
    items_.pop_front();
    bytes_ -= front.bytes;
    while (!pending_.empty() && fits_locked(pending_.front().item.bytes)) {
        push_locked(std::move(pending_.front().item));
        admitted.push_back(std::move(pending_.front().done));
        pending_.pop_front();
    }
    return std::move(front.batch);
}

std::optional<EnvelopeBatch> IngestQueue::take(std::unique_lock<std::mutex>& lock) {
    std::vector<SendCallback> admitted;
    EnvelopeBatch batch = pop_locked(admitted);
    // Freed bytes may let several smaller batches in at once.
    const bool senders_waiting = waiting_senders_ > 0 && pending_.empty();
    lock.unlock();
    for (auto& done : admitted)
        if (done) done(true);
    if (senders_waiting) not_full_.notify_all();
    return batch;
}

std::optional<EnvelopeBatch> IngestQueue::receive() {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    not_empty_.wait(lock, [&] { return receiver_gone_ || !items_.empty() || closed_; });
    receiver_waiting_ = false;
    if (receiver_gone_ || items_.empty()) return std::nullopt;
    return take(lock);
}

std::optional<EnvelopeBatch> IngestQueue::try_receive() {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || items_.empty()) return std::nullopt;
    return take(lock);
}

void IngestQueue::close() {
    std::deque<PendingSend> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(pending_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    fail_pending(std::move(pending));
}

std::size_t IngestQueue::close_receiver() {
    std::deque<PendingSend> pending;
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        pending.swap(pending_);
        dropped.swap(items_);
        bytes_ = 0;
        settled_ += dropped.size();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    progressed_.notify_all();
    const std::size_t count = dropped.size() + pending.size();
    fail_pending(std::move(pending));
    return count;
}

void IngestQueue::fail_pending(std::deque<PendingSend> pending) {
    for (auto& p : pending)
        if (p.done) p.done(false);
}

bool IngestQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return !open_locked();
}

std::size_t IngestQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t IngestQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t IngestQueue::waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_senders_ + pending_.size();
}

void IngestQueue::batches_finished(std::size_t count) {
    if (count == 0) return;
    {
        std::lock_guard lock(mutex_);
        settled_ += count;
    }
    progressed_.notify_all();
}

std::uint64_t IngestQueue::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::uint64_t IngestQueue::settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

IngestQueue::WaitResult IngestQueue::wait_settled(std::uint64_t count, std::chrono::milliseconds stall_limit) const {
    std::unique_lock lock(mutex_);
    ++settle_waiters_;
    WaitResult result = WaitResult::Settled;
    while (settled_ < count) {
        const std::uint64_t before = settled_;
        progressed_.wait_for(lock, stall_limit, [&] { return settled_ != before; });
        if (settled_ == before) {
            result = WaitResult::Stalled;
            break;
        }
    }
    --settle_waiters_;
    return result;
}

std::size_t IngestQueue::settle_waiters() const {
    std::lock_guard lock(mutex_);
    return settle_waiters_;
}

bool IngestQueue::receiver_waiting() const {
    std::lock_guard lock(mutex_);
    return receiver_waiting_;
}

}  // namespace vondrik
