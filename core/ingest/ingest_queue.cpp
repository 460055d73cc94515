#include "core/ingest/ingest_queue.hpp"

#include <algorithm>

namespace vondrik {

IngestQueue::IngestQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

IngestQueue::~IngestQueue() {
    std::deque<PendingSend> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    fail_pending(std::move(pending));
}

bool IngestQueue::send(EnvelopeBatch batch) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return !open_locked() || has_room_locked(); });
    if (!open_locked()) return false;
    items_.push_back(std::move(batch));
    lock.unlock();
    not_empty_.notify_one();
    return true;
}

IngestQueue::TrySendResult IngestQueue::try_send(EnvelopeBatch& batch) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) return TrySendResult::Closed;
    if (!has_room_locked()) return TrySendResult::Full;
    items_.push_back(std::move(batch));
    lock.unlock();
    not_empty_.notify_one();
    return TrySendResult::Sent;
}

void IngestQueue::async_send(EnvelopeBatch batch, SendCallback done) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) {
        lock.unlock();
        if (done) done(false);
        return;
    }
    if (has_room_locked()) {
        items_.push_back(std::move(batch));
        lock.unlock();
        not_empty_.notify_one();
        if (done) done(true);
        return;
    }
    pending_.push_back(PendingSend{std::move(batch), std::move(done)});
}

EnvelopeBatch IngestQueue::pop_locked(SendCallback& admitted) {
    EnvelopeBatch batch = std::move(items_.front());
    items_.pop_front();
    if (!pending_.empty()) {
        items_.push_back(std::move(pending_.front().batch));
        admitted = std::move(pending_.front().done);
        pending_.pop_front();
    }
    return batch;
}

std::optional<EnvelopeBatch> IngestQueue::receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return receiver_gone_ || !items_.empty() || closed_; });
    if (receiver_gone_ || items_.empty()) return std::nullopt;
    SendCallback admitted;
    EnvelopeBatch batch = pop_locked(admitted);
    lock.unlock();
    if (admitted) admitted(true);
    else not_full_.notify_one();
    return batch;
}

std::optional<EnvelopeBatch> IngestQueue::try_receive() {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || items_.empty()) return std::nullopt;
    SendCallback admitted;
    EnvelopeBatch batch = pop_locked(admitted);
    lock.unlock();
    if (admitted) admitted(true);
    else not_full_.notify_one();
    return batch;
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

void IngestQueue::close_receiver() {
    std::deque<PendingSend> pending;
    std::deque<EnvelopeBatch> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        pending.swap(pending_);
        dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    fail_pending(std::move(pending));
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

}  // namespace vondrik
