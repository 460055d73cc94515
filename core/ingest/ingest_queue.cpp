#include "core/ingest/ingest_queue.hpp"

#include <algorithm>
#include <cassert>

namespace vondrik {

IngestQueue::IngestQueue(std::size_t capacity, std::size_t max_bytes, std::size_t max_cost)
    : capacity_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes), max_cost_(max_cost),
      room_(max_bytes_, capacity_, max_bytes_ / kClientShare, std::max<std::size_t>(capacity_ / kClientShare, 1)) {}

IngestQueue::~IngestQueue() {
    std::vector<PendingReserve> pending;
    std::vector<SettleCallback> waits;
    std::vector<std::function<void()>> cost_waits;
    {
        std::lock_guard lock(mutex_);
        pending = room_.take_all();
        // A blocking wait holds the queue, so only asynchronous ones can be left.
        end_waits_locked([](const SettleWait&) { return true; }, WaitResult::Stalled, waits);
        for (auto& wait : cost_waits_) cost_waits.push_back(std::move(wait.done));
        cost_waits_.clear();
    }
    fail_pending(std::move(pending));
    run_callbacks(waits, WaitResult::Stalled);
    for (auto& done : cost_waits) done();
}

void IngestQueue::push_locked(Item item) {
    item.number = accepted_++;
    unsettled_.insert(item.number);
    add_cost_locked(item.client, item.cost);
    std::deque<Item>& lane = lanes_[item.client];
    // A client whose batches were all taken waits for its turn behind those queued.
    if (lane.empty()) turns_.push_back(item.client);
    lane.push_back(std::move(item));
    ++queued_;
}

void IngestQueue::add_cost_locked(ClientKey client, std::size_t cost) {
    if (cost == 0) return;
    cost_ += cost;
    client_cost_[client] += cost;
}

void IngestQueue::remove_cost_locked(ClientKey client, std::size_t cost) {
    if (cost == 0) return;
    cost_ -= std::min(cost, cost_);
    const auto found = client_cost_.find(client);
    if (found == client_cost_.end()) return;
    found->second -= std::min(cost, found->second);
    if (found->second == 0) client_cost_.erase(found);
}

IngestQueue::Offer IngestQueue::judge_cost_locked(ClientKey client, std::size_t cost) const {
    if (max_cost_ == 0 || cost == 0 || cost_ == 0) return Offer::Queued;
    const auto found = client_cost_.find(client);
    const std::size_t held = found == client_cost_.end() ? 0 : found->second;
    if (held != 0 && held + cost > std::max<std::size_t>(max_cost_ / kClientShare, 1)) return Offer::OverShare;
    if (cost > max_cost_ - std::min(cost_, max_cost_)) return Offer::Full;
    return Offer::Queued;
}

bool IngestQueue::send(EnvelopeBatch batch, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (open_locked() && !has_room_locked(bytes)) {
        ++waiting_senders_;
        not_full_.wait(lock, [&] { return !open_locked() || has_room_locked(bytes); });
        --waiting_senders_;
    }
    if (!open_locked()) return false;
    room_.hold(kNoClient, ask(bytes));
    push_locked(Item{std::move(batch), bytes});
    lock.unlock();
    not_empty_.notify_one();
    return true;
}

std::uint64_t IngestQueue::async_reserve(std::size_t bytes, ClientKey client, ReserveCallback done) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) {
        lock.unlock();
        done(Reservation{});
        return 0;
    }
    // In line first, so a client that comes now takes its turn after those already waiting.
    const std::uint64_t ticket = room_.wait(client, ask(bytes), PendingReserve{std::move(done)});
    std::vector<std::function<void()>> admitted;
    admit_locked(admitted);
    lock.unlock();
    for (auto& told : admitted) told();
    return ticket;
}

std::optional<IngestQueue::Reservation> IngestQueue::try_reserve(std::size_t bytes, ClientKey client) {
    std::lock_guard lock(mutex_);
    if (!open_locked()) return Reservation{};
    // Nobody is passed: with others in line, the caller takes its turn behind them.
    if (room_.waiting() != 0 || room_.judge(client, ask(bytes)) != LineVerdict::Admit) return std::nullopt;
    ++reserved_;
    room_.hold(client, ask(bytes));
    return Reservation{this, bytes, client};
}

bool IngestQueue::cancel_reserve(std::uint64_t ticket) {
    bool cancelled = false;
    std::vector<std::function<void()>> admitted;
    {
        std::lock_guard lock(mutex_);
        // A waiter that stopped the line may have kept smaller ones behind it.
        if (room_.cancel(ticket)) {
            cancelled = true;
            admit_locked(admitted);
        }
    }
    for (auto& told : admitted) told();
    return cancelled;
}

bool IngestQueue::send(EnvelopeBatch batch, Reservation room) {
    // `room` is released once the lock is let go, when the batch was not queued.
    return offer(std::move(batch), std::move(room), 0) == Offer::Queued;
}

IngestQueue::Offer IngestQueue::offer(EnvelopeBatch&& batch, Reservation&& room, std::size_t cost) {
    if (!room) return Offer::Closed;
    std::unique_lock lock(mutex_);
    if (!open_locked()) return Offer::Closed;
    const ClientKey client = room.client();
    if (const Offer verdict = judge_cost_locked(client, cost); verdict != Offer::Queued) return verdict;
    const std::size_t bytes = room.hand_over();
    --reserved_;
    // Still the client's, in the room it held, until the consumer takes it.
    push_locked(Item{std::move(batch), bytes, client, cost});
    lock.unlock();
    not_empty_.notify_one();
    return Offer::Queued;
}

std::uint64_t IngestQueue::async_wait_cost(ClientKey client, std::size_t cost, std::function<void()> done) {
    std::unique_lock lock(mutex_);
    if (!open_locked() || judge_cost_locked(client, cost) == Offer::Queued) {
        lock.unlock();
        done();
        return 0;
    }
    const std::uint64_t ticket = ++last_cost_ticket_;
    cost_waits_.push_back(CostWait{ticket, client, cost, std::move(done)});
    return ticket;
}

bool IngestQueue::cancel_cost_wait(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return std::erase_if(cost_waits_, [&](const CostWait& wait) { return wait.ticket == ticket; }) != 0;
}

std::size_t IngestQueue::cost_waiters() const {
    std::lock_guard lock(mutex_);
    return cost_waits_.size();
}

std::vector<std::function<void()>> IngestQueue::cost_waits_done_locked() {
    std::vector<std::function<void()>> done;
    std::erase_if(cost_waits_, [&](CostWait& wait) {
        if (open_locked() && judge_cost_locked(wait.client, wait.cost) != Offer::Queued) return false;
        done.push_back(std::move(wait.done));
        return true;
    });
    return done;
}

void IngestQueue::resized(std::size_t from, std::size_t to, ClientKey client) {
    // Room is only ever taken in line: a reservation that grew would pass the bound unasked.
    assert(to <= from);
    return_room(client, from - std::min(to, from), 0);
}

void IngestQueue::return_room(ClientKey client, std::size_t bytes, std::size_t places) {
    std::unique_lock lock(mutex_);
    reserved_ -= places;
    room_.unhold(client, ask(bytes, places));
    std::vector<std::function<void()>> admitted;
    admit_locked(admitted);
    const bool senders_waiting = waiting_senders_ > 0 && room_.waiting() == 0;
    lock.unlock();
    run_admitted(admitted);
    if (senders_waiting) not_full_.notify_all();
}

void IngestQueue::admit_locked(std::vector<std::function<void()>>& admitted) {
    if (!open_locked()) return;
    room_.admit([&](ClientKey client, const RoomAsk& held, PendingReserve next) {
        ++reserved_;
        admitted.push_back([this, done = std::move(next.done), bytes = held.bytes, client] {
            done(Reservation{this, bytes, client});
        });
    });
}

void IngestQueue::run_admitted(std::vector<std::function<void()>>& admitted) {
    not_empty_.notify_one();
    for (auto& done : admitted) done();
}

EnvelopeBatch IngestQueue::pop_locked(std::vector<std::function<void()>>& admitted, std::size_t* cost) {
    const ClientKey client = turns_.front();
    turns_.pop_front();
    const auto lane = lanes_.find(client);
    Item front = std::move(lane->second.front());
    lane->second.pop_front();
    if (lane->second.empty()) lanes_.erase(lane);
    else turns_.push_back(client);
    --queued_;
    // Its place and its client's share are free; its bytes and its cost stay until it is finished.
    room_.unhold(front.client, RoomAsk{0, 1, front.bytes});
    taken_.push_back(Taken{front.bytes, front.client, front.cost, front.number});
    if (cost) *cost = front.cost;
    admit_locked(admitted);
    return std::move(front.batch);
}

std::optional<EnvelopeBatch> IngestQueue::take(std::unique_lock<std::mutex>& lock, std::size_t* cost) {
    std::vector<std::function<void()>> admitted;
    EnvelopeBatch batch = pop_locked(admitted, cost);
    // Freed bytes may let several smaller batches in at once.
    const bool senders_waiting = waiting_senders_ > 0 && room_.waiting() == 0;
    lock.unlock();
    run_admitted(admitted);
    if (senders_waiting) not_full_.notify_all();
    return batch;
}

std::optional<EnvelopeBatch> IngestQueue::receive(std::size_t* cost) {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    not_empty_.wait(lock, [&] { return receiver_gone_ || queued_ != 0 || closed_; });
    receiver_waiting_ = false;
    if (receiver_gone_ || queued_ == 0) return std::nullopt;
    return take(lock, cost);
}

std::optional<EnvelopeBatch> IngestQueue::try_receive(std::size_t* cost) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || queued_ == 0) return std::nullopt;
    return take(lock, cost);
}

bool IngestQueue::wait_receiver_closed(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // close_receiver() wakes the consumer, the only one waiting on not_empty_.
    return not_empty_.wait_for(lock, pause, [&] { return receiver_gone_; });
}

void IngestQueue::close() {
    std::vector<PendingReserve> pending;
    std::vector<std::function<void()>> cost_waits;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending = room_.take_all();
        cost_waits = cost_waits_done_locked();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    fail_pending(std::move(pending));
    for (auto& done : cost_waits) done();
}

std::size_t IngestQueue::close_receiver() {
    std::vector<PendingReserve> pending;
    std::unordered_map<ClientKey, std::deque<Item>> dropped;
    std::size_t dropped_count = 0;
    std::vector<SettleCallback> settled;
    std::vector<std::function<void()>> cost_waits;
    {
        std::lock_guard lock(mutex_);
        if (!receiver_gone_) in_hand_at_close_ = accepted_ - settled_ - queued_;
        receiver_gone_ = true;
        pending = room_.take_all();
        dropped.swap(lanes_);
        turns_.clear();
        dropped_count = queued_;
        queued_ = 0;
        for (const auto& [client, lane] : dropped) {
            for (const Item& item : lane) {
                room_.unhold(item.client, ask(item.bytes));
                remove_cost_locked(item.client, item.cost);
                unsettled_.erase(item.number);
            }
        }
        settled_ += dropped_count;
        progressed_locked(settled);
        cost_waits = cost_waits_done_locked();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    progressed_.notify_all();
    const std::size_t count = dropped_count + pending.size();
    fail_pending(std::move(pending));
    run_callbacks(settled, WaitResult::Settled);
    for (auto& done : cost_waits) done();
    return count;
}

std::uint64_t IngestQueue::in_hand_at_close() const {
    std::lock_guard lock(mutex_);
    return in_hand_at_close_;
}

void IngestQueue::fail_pending(std::vector<PendingReserve> pending) {
    for (auto& p : pending) p.done(Reservation{});
}

bool IngestQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return !open_locked();
}

std::size_t IngestQueue::size() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::size_t IngestQueue::cost() const {
    std::lock_guard lock(mutex_);
    return cost_;
}

std::size_t IngestQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return room_.bytes();
}

std::size_t IngestQueue::reservations() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::size_t IngestQueue::waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_senders_ + room_.waiting();
}

void IngestQueue::progressed_locked(std::vector<SettleCallback>& settled) {
    last_progress_ = now_locked();
    const std::uint64_t prefix = settled_prefix_locked();
    end_waits_locked([&](const SettleWait& wait) { return wait.count <= prefix; }, WaitResult::Settled, settled);
}

void IngestQueue::run_callbacks(std::vector<SettleCallback>& callbacks, WaitResult result) {
    for (auto& done : callbacks) done(result);
}

void IngestQueue::batches_finished(std::size_t count) {
    if (count == 0) return;
    std::vector<SettleCallback> settled;
    std::vector<std::function<void()>> admitted;
    std::vector<std::function<void()>> cost_waits;
    bool senders_waiting = false;
    {
        std::lock_guard lock(mutex_);
        settled_ += count;
        // Their memory is given back now, not when they were taken.
        for (std::size_t k = 0; k < count && !taken_.empty(); ++k) {
            const Taken& done = taken_.front();
            room_.unhold(kNoClient, RoomAsk{done.bytes, 0, 0});
            remove_cost_locked(done.client, done.cost);
            unsettled_.erase(done.number);
            taken_.pop_front();
        }
        progressed_locked(settled);
        admit_locked(admitted);
        senders_waiting = waiting_senders_ > 0 && room_.waiting() == 0;
        cost_waits = cost_waits_done_locked();
    }
    progressed_.notify_all();
    run_admitted(admitted);
    if (senders_waiting) not_full_.notify_all();
    run_callbacks(settled, WaitResult::Settled);
    for (auto& done : cost_waits) done();
}

void IngestQueue::batch_progressed() {
    // Nobody is woken: a wait looks at the time of the last progress once its limit is over.
    std::lock_guard lock(mutex_);
    last_progress_ = now_locked();
}

std::uint64_t IngestQueue::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::uint64_t IngestQueue::settled() const {
    std::lock_guard lock(mutex_);
    return settled_prefix_locked();
}

IngestQueue::WaitResult IngestQueue::wait_settled(std::uint64_t count, std::chrono::milliseconds stall_limit) const {
    std::unique_lock lock(mutex_);
    if (settled_prefix_locked() >= count) return WaitResult::Settled;
    // In the list with the asynchronous waits, so that check_stall() decides about it there and
    // then, whenever this thread wakes.
    std::optional<WaitResult> answer;
    const std::uint64_t id = ++last_settle_wait_id_;
    settle_waits_.push_back(SettleWait{id, count, now_locked(), stall_limit, {}, &answer});
    while (!answer) {
        const auto wait = std::find_if(settle_waits_.begin(), settle_waits_.end(), [&](const SettleWait& w) { return w.id == id; });
        const auto deadline = stall_deadline_locked(*wait);
        const auto now = now_locked();
        if (now >= deadline) {
            settle_waits_.erase(wait);
            return WaitResult::Stalled;
        }
        progressed_.wait_for(lock, deadline - now);
    }
    return *answer;
}

std::uint64_t IngestQueue::async_wait_settled(std::uint64_t count, std::chrono::milliseconds stall_limit,
                                              SettleCallback done) {
    std::unique_lock lock(mutex_);
    if (settled_prefix_locked() >= count) {
        lock.unlock();
        done(WaitResult::Settled);
        return 0;
    }
    const std::uint64_t id = ++last_settle_wait_id_;
    settle_waits_.push_back(SettleWait{id, count, now_locked(), stall_limit, std::move(done), nullptr});
    return id;
}

std::optional<std::chrono::steady_clock::duration> IngestQueue::check_stall(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto wait = std::find_if(settle_waits_.begin(), settle_waits_.end(), [&](const SettleWait& w) { return w.id == id; });
    if (wait == settle_waits_.end()) return std::nullopt;
    const auto now = now_locked();
    const auto deadline = stall_deadline_locked(*wait);
    if (now < deadline) return deadline - now;
    if (auto* answer = wait->answer) {
        *answer = WaitResult::Stalled;
        settle_waits_.erase(wait);
        lock.unlock();
        progressed_.notify_all();
        return std::nullopt;
    }
    SettleCallback done = std::move(wait->done);
    settle_waits_.erase(wait);
    lock.unlock();
    done(WaitResult::Stalled);
    return std::nullopt;
}

std::size_t IngestQueue::settle_waiters() const {
    std::lock_guard lock(mutex_);
    return settle_waits_.size();
}

void IngestQueue::consumer_held(bool held, std::chrono::steady_clock::duration already) {
    std::lock_guard lock(mutex_);
    if (!held) held_since_.reset();
    else if (!held_since_) held_since_ = now_locked() - already;
}

bool IngestQueue::consumer_held_for(std::chrono::milliseconds limit) const {
    std::lock_guard lock(mutex_);
    return held_since_ && now_locked() - *held_since_ >= limit;
}

void IngestQueue::set_stall_clock(StallClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

bool IngestQueue::receiver_waiting() const {
    std::lock_guard lock(mutex_);
    return receiver_waiting_;
}

}  // namespace vondrik
