#pragma once

// The bounded queue of whole envelope batches between producers (the ingest endpoint, a
// tracker's log_batch) and the single ingestion writer.

#include "core/ingest/envelope.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vondrik {

inline constexpr std::size_t kIngestQueueCapacity = 10'000;

class IngestQueue {
public:
    enum class TrySendResult { Sent, Full, Closed };
    // Told once whether the batch was queued (false: the queue was closed first).
    using SendCallback = std::function<void(bool sent)>;

    explicit IngestQueue(std::size_t capacity = kIngestQueueCapacity);
    // Pending asynchronous sends are told false.
    ~IngestQueue();

    IngestQueue(const IngestQueue&) = delete;
    IngestQueue& operator=(const IngestQueue&) = delete;

    // Waits while the queue is full. False when it is closed or its consumer is gone.
    bool send(EnvelopeBatch batch);

    // Never waits; `batch` is moved from only when the result is Sent.
    TrySendResult try_send(EnvelopeBatch& batch);

    // For producers that must not block their thread: queues the batch now or as soon as the
    // consumer frees room, then calls `done`. `done` runs on the calling thread when there is
    // room at once, otherwise on the thread that frees room or closes the queue, outside the
    // queue's lock; it should only hand the result over (for example post to an executor).
    // Waiting sends are admitted in the order they arrived, ahead of blocking senders.
    void async_send(EnvelopeBatch batch, SendCallback done);

    // The consumer's side: waits for the next batch; nullopt once the queue is closed and
    // everything buffered has been taken, or after close_receiver().
    std::optional<EnvelopeBatch> receive();
    std::optional<EnvelopeBatch> try_receive();

    // No producer will send any more: later sends fail, buffered batches stay for the consumer.
    void close();
    // The consumer is gone: buffered batches are dropped and every send fails from now on.
    void close_receiver();

    bool is_closed() const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    struct PendingSend {
        EnvelopeBatch batch;
        SendCallback done;
    };

    bool open_locked() const { return !closed_ && !receiver_gone_; }
    bool has_room_locked() const { return items_.size() < capacity_ && pending_.empty(); }
    // Takes the front batch and moves the first pending send into the room it leaves; returns
    // the callback to run once the lock is released.
    EnvelopeBatch pop_locked(SendCallback& admitted);
    void fail_pending(std::deque<PendingSend> pending);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<EnvelopeBatch> items_;
    std::deque<PendingSend> pending_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

}  // namespace vondrik
