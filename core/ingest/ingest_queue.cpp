/*
 * Bounds and orders the batches producers hand to a single consumer. Room in bytes, places and
 * per-client shares is taken through room_, either by a blocking send or by reservations that wait
 * in line; an optional cost budget is kept per client, with its own line of waits in cost_line_.
 * Accepted batches go into one lane per client, and the consumer takes them in a fair order set by
 * start and finish tags in a virtual time that advances with the work taken. A taken batch keeps
 * its bytes and cost until batches_finished, aside_finished or close_receiver settles it, and each
 * batch gets a number so that waits can ask when every batch below a count is settled. All state
 * is under mutex_; callbacks are gathered under the lock and run only after it is let go.
 */
#include "core/ingest/ingest_queue.hpp"

#include <algorithm>
#include <cassert>

namespace vondrik {

// Capacity is raised to at least one place, and each client's share of places to at least one.
// room_ reads max_bytes_ and capacity_, so both must stay declared before room_, or it would read
// them uninitialized.
IngestQueue::IngestQueue(std::size_t capacity, std::size_t max_bytes, std::size_t max_cost)
    : capacity_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes), max_cost_(max_cost),
      room_(max_bytes_, capacity_, max_bytes_ / kClientShare, std::max<std::size_t>(capacity_ / kClientShare, 1),
            max_bytes_ / kSmallBytesSlice) {}

// Everything left waiting is taken out under the lock but answered after it: reservations with an
// empty Reservation, asynchronous settle waits with Stalled, cost waits with an empty CostHold. A
// callback that calls back into the queue therefore never finds mutex_ held.
IngestQueue::~IngestQueue() {
    std::vector<PendingReserve> pending;
    std::vector<SettleCallback> waits;
    std::vector<CostWait> cost_waits;
    {
        std::lock_guard lock(mutex_);
        pending = room_.take_all();
        // A blocking wait holds the queue, so only asynchronous ones can be left.
        end_waits_locked([](const SettleWait&) { return true; }, WaitResult::Stalled, waits);
        cost_waits = cost_line_.take_all();
    }
    fail_pending(std::move(pending));
    run_callbacks(waits, WaitResult::Stalled);
    for (auto& wait : cost_waits) wait.done(CostHold{});
}

// The source is left with no queue and zero cost, so its release() gives nothing back twice.
IngestQueue::CostHold::CostHold(CostHold&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), client_(other.client_), cost_(std::exchange(other.cost_, 0)) {}

// Whatever this hold had is given back before it takes over the other's.
IngestQueue::CostHold& IngestQueue::CostHold::operator=(CostHold&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
        client_ = other.client_;
        cost_ = std::exchange(other.cost_, 0);
    }
    return *this;
}

// queue_ is cleared first, so a second release() does nothing; give_back_cost takes the lock
// itself.
void IngestQueue::CostHold::release() {
    if (auto* queue = std::exchange(queue_, nullptr)) queue->give_back_cost(client_, std::exchange(cost_, 0));
}

// Precondition: mutex_ held. With cost_held the cost was already counted when its CostWait was
// admitted, so it is not added again.
void IngestQueue::push_locked(Item item, bool cost_held) {
    // The ring holds every batch accepted and not settled yet: twice as many slots when full.
    if (accepted_ - prefix_ == ring_.size()) {
        // Doubling keeps the size a power of two, which the masks in settle_locked need; the flags
        // are copied from the head onward, so the new head is 0. Example: size 4 with head 2
        // copies slots 2, 3, 0, 1 into 0 to 3.
        std::vector<std::uint8_t> grown(ring_.size() * 2);
        for (std::size_t k = 0; k < ring_.size(); ++k) grown[k] = ring_[(ring_head_ + k) & (ring_.size() - 1)];
        ring_ = std::move(grown);
        ring_head_ = 0;
    }
    item.number = accepted_++;
    if (!cost_held) add_cost_locked(item.client, item.cost);
    // Without a cost the consumer's work grows with the values it stores.
    if (item.cost != 0) {
        // Example: without a cost, three envelopes holding 2, 0 and 5 payload values weigh 7; a
        // batch with no values at all still weighs 1.
        item.weight = item.cost;
    } else {
        std::size_t values = 0;
        for (const Envelope& envelope : item.batch) values += envelope.payload.size();
        item.weight = std::max<std::size_t>(values, 1);
    }
    const auto [lane, fresh] = lanes_.try_emplace(item.client);
    lane->second.items.push_back(std::move(item));
    // Only a lane's front item has a turn in the heaps; a lane that was empty gets one now, and
    // the next item is tagged when this one is taken.
    if (lane->second.items.size() == 1) tag_locked(lane->first, lane->second, true);
    ++queued_;
}

// Start-time fair queueing: the finish is the start plus the front item's weight. Example:
// virtual_ 10, lane finish 4, weight 3 gives a fresh start of 10 and a finish of 13; a backlog
// turn would start at 4 and finish at 7.
void IngestQueue::tag_locked(ClientKey client, Lane& lane, bool fresh) {
    // The next of a backlog starts where its client's last one finished; a client coming with
    // work starts now, or where its last one finished when that is further on.
    const double start = fresh ? std::max(virtual_, lane.finish) : lane.finish;
    const auto weight = static_cast<double>(lane.items.front().weight);
    pending_turns_.push_back(Turn{start, start + weight, lane.finish, ++last_order_, client});
    std::push_heap(pending_turns_.begin(), pending_turns_.end(), starts_after);
}

// Precondition: prefix_ <= number < accepted_. Slots are cleared as the prefix passes them, so
// they read 0 when reused. Example: with prefix_ 5, settling 6 leaves prefix_ at 5; settling 5
// then clears both and makes prefix_ 7.
void IngestQueue::settle_locked(std::uint64_t number) {
    const std::size_t mask = ring_.size() - 1;
    ring_[(ring_head_ + (number - prefix_)) & mask] = 1;
    while (prefix_ < accepted_ && ring_[ring_head_] != 0) {
        ring_[ring_head_] = 0;
        ring_head_ = (ring_head_ + 1) & mask;
        ++prefix_;
    }
}

// The rerank lets cost_line_ reorder this client's waits, since what it holds changed.
void IngestQueue::add_cost_locked(ClientKey client, std::size_t cost) {
    if (cost == 0) return;
    cost_ += cost;
    client_cost_[client] += cost;
    cost_line_.rerank(client);
}

// Both counts are clamped at zero rather than wrapping, and a client holding nothing is erased so
// the map does not keep every client ever seen.
void IngestQueue::remove_cost_locked(ClientKey client, std::size_t cost) {
    if (cost == 0) return;
    cost_ -= std::min(cost, cost_);
    const auto found = client_cost_.find(client);
    if (found == client_cost_.end()) return;
    found->second -= std::min(cost, found->second);
    if (found->second == 0) client_cost_.erase(found);
    cost_line_.rerank(client);
}

std::size_t IngestQueue::client_cost_locked(ClientKey client) const {
    const auto found = client_cost_.find(client);
    return found == client_cost_.end() ? 0 : found->second;
}

// A client that holds nothing is not held to its share here, so one large batch may exceed
// cost_share().
IngestQueue::Offer IngestQueue::judge_cost_locked(ClientKey client, std::size_t cost) const {
    if (max_cost_ == 0 || cost == 0) return Offer::Queued;
    const std::size_t held = client_cost_locked(client);
    if (held != 0 && held + cost > cost_share()) return Offer::OverShare;
    // Anything goes into a backlog holding nothing, as a batch alone always may.
    if (cost_ == 0) return Offer::Queued;
    // Large batches of clients holding some leave the reserve to those holding none: however many
    // of those come, they wait for room rather than pass the bound. Large batches of any client
    // leave the last slice to small ones, so that a light client is taken at once beside any
    // number of heavy ones.
    const std::size_t bound = small_cost(cost) ? max_cost_
                              : held == 0      ? max_cost_ - max_cost_ / kSmallSlice
                                               : max_cost_ - max_cost_ / kCostReserve;
    // Written as bound minus what is held, clamped, so that cost_ above bound cannot wrap.
    // Example: with bound 800, cost_ 900 leaves room 0 and any cost is Full; cost_ 500 takes up to
    // 300.
    return cost <= bound - std::min(cost_, bound) ? Offer::Queued : Offer::Full;
}

// Returns a class and a key: 0 for small costs keyed by what the client would then hold, 2 for
// other costs of clients holding some, 1 for a new client within its share and 3 for one beyond
// it, both keyed by the cost alone.
std::optional<IngestQueue::CostRank> IngestQueue::rank_cost_wait_locked(ClientKey client, const CostWait& wait) const {
    const std::size_t held = client_cost_locked(client);
    // Past its share: set aside until its client gives some back.
    if (held != 0 && held + wait.cost > cost_share()) return std::nullopt;
    if (small_cost(wait.cost)) return CostRank{0, held + wait.cost};
    if (held != 0) return CostRank{2, held + wait.cost};
    return CostRank{wait.cost > cost_share() ? 3 : 1, wait.cost};
}

// Blocking send without a reservation; the room is held under kNoClient. Returns false once the
// queue is not open, also after having waited.
bool IngestQueue::send(EnvelopeBatch batch, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (open_locked() && !has_room_locked(bytes)) {
        ++waiting_senders_;
        // return_room and finish_taken wake these senders only when no reservation waits in
        // room_'s line, so the line goes first.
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

// Returns the line's ticket for cancel_reserve, or 0 when the queue is not open and `done` has
// already run with an empty Reservation. `done` may already have run before this returns.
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

// An empty Reservation means not open, nullopt means no room now; reserved_ counts reservations
// handed out and not yet handed over or returned.
std::optional<IngestQueue::Reservation> IngestQueue::try_reserve(std::size_t bytes, ClientKey client) {
    std::lock_guard lock(mutex_);
    if (!open_locked()) return Reservation{};
    // Nobody is passed: with others in line, the caller takes its turn behind them.
    if (room_.waiting() != 0 || room_.judge(client, ask(bytes)) != LineVerdict::Admit) return std::nullopt;
    ++reserved_;
    room_.hold(client, ask(bytes));
    return Reservation{this, bytes, client};
}

// Returns whether the ticket was still waiting; once admitted, the reservation belongs to the
// callback.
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

// Without a cost, or with max_cost_ 0, only the room decides. On any early return `room` is left
// untouched, so the caller's copy gives the room back after this lock is let go.
IngestQueue::Offer IngestQueue::offer(EnvelopeBatch&& batch, Reservation&& room, std::size_t cost) {
    if (!room) return Offer::Closed;
    std::unique_lock lock(mutex_);
    if (!open_locked()) return Offer::Closed;
    const ClientKey client = room.client();
    if (const Offer verdict = judge_cost_locked(client, cost); verdict != Offer::Queued) return verdict;
    // With waits in line for cost, it takes its rank among them (async_wait_cost).
    if (cost != 0 && max_cost_ != 0 && cost_line_.front()) return Offer::Full;
    // hand_over empties the reservation, so its bytes now belong to the queued item and are not
    // returned twice.
    const std::size_t bytes = room.hand_over();
    --reserved_;
    // Still the client's, in the room it held, until the consumer takes it.
    push_locked(Item{std::move(batch), bytes, client, cost});
    lock.unlock();
    not_empty_.notify_one();
    return Offer::Queued;
}

// The cost was counted when the hold was granted, so nothing is judged again. On Closed, `held` is
// left armed and gives its cost back when dropped.
IngestQueue::Offer IngestQueue::offer(EnvelopeBatch&& batch, Reservation&& room, CostHold&& held) {
    if (!room || !held) return Offer::Closed;
    std::unique_lock lock(mutex_);
    if (!open_locked()) return Offer::Closed;
    const ClientKey client = room.client();
    const std::size_t cost = held.cost_;
    held.queue_ = nullptr;  // counted from now on as the batch's
    const std::size_t bytes = room.hand_over();
    --reserved_;
    push_locked(Item{std::move(batch), bytes, client, cost}, true);
    lock.unlock();
    not_empty_.notify_one();
    return Offer::Queued;
}

// Returns 0 when `done` already ran, granted or, when not open, with an empty CostHold; otherwise
// the ticket for cancel_cost_wait.
std::uint64_t IngestQueue::async_wait_cost(ClientKey client, std::size_t cost, CostCallback done) {
    std::unique_lock lock(mutex_);
    if (!open_locked()) {
        lock.unlock();
        done(CostHold{});
        return 0;
    }
    // In line first: one that comes now is ranked with those already waiting.
    const std::uint64_t ticket = cost_line_.push(client, CostWait{cost, std::move(done)});
    std::vector<std::function<void()>> told;
    admit_cost_locked(told);
    const bool waiting = cost_line_.contains(ticket);
    lock.unlock();
    run_told(told);
    return waiting ? ticket : 0;
}

// Returns whether the wait was still in line; a granted wait owns its CostHold.
bool IngestQueue::cancel_cost_wait(std::uint64_t ticket) {
    std::vector<std::function<void()>> told;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        // A wait that kept others behind it may have gone.
        if (cost_line_.remove(ticket)) {
            cancelled = true;
            admit_cost_locked(told);
        }
    }
    run_told(told);
    return cancelled;
}

std::size_t IngestQueue::cost_waiters() const {
    std::lock_guard lock(mutex_);
    return cost_line_.size();
}

// When not open, every wait is answered with an empty CostHold. Each granted cost is added before
// its callback is built, so the next judgement already counts it.
void IngestQueue::admit_cost_locked(std::vector<std::function<void()>>& told) {
    if (cost_line_.empty()) return;
    if (!open_locked()) {
        for (auto& wait : cost_line_.take_all()) told.push_back([done = std::move(wait.done)] { done(CostHold{}); });
        return;
    }
    // The first in rank goes once it fits, and keeps those after it waiting till then; those past
    // their shares are not ranked.
    while (const auto next = cost_line_.front()) {
        if (judge_cost_locked(next->client, next->waiter.cost) != Offer::Queued) return;
        const ClientKey client = next->client;
        CostWait wait = cost_line_.pop_front();
        add_cost_locked(client, wait.cost);
        told.push_back([this, client, cost = wait.cost, done = std::move(wait.done)] { done(CostHold{this, client, cost}); });
    }
}

void IngestQueue::run_told(std::vector<std::function<void()>>& told) {
    for (auto& done : told) done();
}

// Reached from CostHold::release; giving cost back may let waits in line through.
void IngestQueue::give_back_cost(ClientKey client, std::size_t cost) {
    std::vector<std::function<void()>> told;
    {
        std::lock_guard lock(mutex_);
        remove_cost_locked(client, cost);
        admit_cost_locked(told);
    }
    run_told(told);
}

// Example: a reservation shrinking from 1000 to 600 bytes gives 400 back and keeps its place. A
// growth (to above from) would give back 0.
void IngestQueue::resized(std::size_t from, std::size_t to, ClientKey client) {
    // Room is only ever taken in line: a reservation that grew would pass the bound unasked.
    assert(to <= from);
    return_room(client, from - std::min(to, from), 0);
}

// Precondition: `places` reservations are being returned along with `bytes`.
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

// Each reservation room_ admits is counted in reserved_ here; its callback is only queued and runs
// after the lock is let go.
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

// Precondition: queued_ != 0, so some turn exists. Turns whose start virtual_ has reached move
// from the start-ordered heap to the finish-ordered one, and the earliest finish is taken.
EnvelopeBatch IngestQueue::pop_locked(std::vector<std::function<void()>>& admitted, std::size_t* cost) {
    // Nothing due: the writer would idle, so the work shared out moves on to the next start.
    if (due_turns_.empty()) virtual_ = std::max(virtual_, pending_turns_.front().start);
    while (!pending_turns_.empty() && pending_turns_.front().start <= virtual_) {
        std::pop_heap(pending_turns_.begin(), pending_turns_.end(), starts_after);
        due_turns_.push_back(pending_turns_.back());
        pending_turns_.pop_back();
        std::push_heap(due_turns_.begin(), due_turns_.end(), finishes_after);
    }
    // Counted before this turn leaves, including lanes not yet due. Example: a turn of weight 6
    // with 3 lanes holding work moves virtual_ by 2.
    const std::size_t with_work = due_turns_.size() + pending_turns_.size();
    std::pop_heap(due_turns_.begin(), due_turns_.end(), finishes_after);
    const Turn turn = due_turns_.back();
    due_turns_.pop_back();
    // Shared evenly, each client with work would have had this much of the batch's work.
    virtual_ += (turn.finish - turn.start) / static_cast<double>(with_work);
    const auto lane = lanes_.find(turn.client);
    Lane& taken_from = lane->second;
    Item front = std::move(taken_from.items.front());
    taken_from.items.pop_front();
    taken_from.finish = turn.finish;
    if (!taken_from.items.empty()) {
        tag_locked(turn.client, taken_from, false);
    } else if (lanes_.size() > 2 * lanes_kept_ + 64) {
        // Lanes the tags have passed tell nothing any more; swept once they doubled.
        std::erase_if(lanes_, [&](const auto& entry) { return entry.second.items.empty() && entry.second.finish <= virtual_; });
        lanes_kept_ = lanes_.size();
    }
    --queued_;
    // Its place and its client's share are free; its bytes and its cost stay until it is finished.
    room_.unhold(front.client, RoomAsk{0, 1, front.bytes});
    taken_.push_back(Taken{front.bytes, front.client, front.cost, front.number});
    if (cost) *cost = front.cost;
    admit_locked(admitted);
    return std::move(front.batch);
}

// Precondition: `lock` holds mutex_ and queued_ != 0; it is unlocked before any callback runs.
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

// After close() this still hands out what is queued and returns nullopt only once drained; after
// close_receiver() it returns nullopt at once.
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

// Like receive(), but also returns nullopt when `wait` passes with nothing queued.
std::optional<EnvelopeBatch> IngestQueue::receive_for(std::chrono::milliseconds wait, std::size_t* cost) {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    not_empty_.wait_for(lock, wait, [&] { return receiver_gone_ || queued_ != 0 || closed_; });
    receiver_waiting_ = false;
    if (receiver_gone_ || queued_ == 0) return std::nullopt;
    return take(lock, cost);
}

// True once nothing more will come: the receiver is gone, or the queue is closed and drained.
bool IngestQueue::ended() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_ || (closed_ && queued_ == 0);
}

// Returns whether close_receiver() has happened, waiting at most `pause`.
bool IngestQueue::wait_receiver_closed(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // close_receiver() wakes the consumer, the only one waiting on not_empty_.
    return not_empty_.wait_for(lock, pause, [&] { return receiver_gone_; });
}

// Queued batches stay and are still delivered; reservations waiting in line fail, and every cost
// wait is answered empty since the queue is no longer open.
void IngestQueue::close() {
    std::vector<PendingReserve> pending;
    std::vector<std::function<void()>> cost_waits;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending = room_.take_all();
        admit_cost_locked(cost_waits);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    fail_pending(std::move(pending));
    run_told(cost_waits);
}

// Drops every queued batch, freeing its room and cost and settling its number so settle waits can
// finish. Returns the dropped batches plus the failed waiting reservations.
std::size_t IngestQueue::close_receiver() {
    std::vector<PendingReserve> pending;
    std::unordered_map<ClientKey, Lane> dropped;
    std::size_t dropped_count = 0;
    std::vector<SettleCallback> settled;
    std::vector<std::function<void()>> cost_waits;
    {
        std::lock_guard lock(mutex_);
        // Taken but not yet finished batches, counted on the first call only; they stay in taken_
        // and still settle when finished.
        if (!receiver_gone_) in_hand_at_close_ = accepted_ - settled_ - queued_;
        receiver_gone_ = true;
        pending = room_.take_all();
        dropped.swap(lanes_);
        pending_turns_.clear();
        due_turns_.clear();
        dropped_count = queued_;
        queued_ = 0;
        for (const auto& [client, lane] : dropped) {
            for (const Item& item : lane.items) {
                room_.unhold(item.client, ask(item.bytes));
                remove_cost_locked(item.client, item.cost);
                settle_locked(item.number);
            }
        }
        settled_ += dropped_count;
        progressed_locked(settled);
        admit_cost_locked(cost_waits);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    progressed_.notify_all();
    const std::size_t count = dropped_count + pending.size();
    fail_pending(std::move(pending));
    run_callbacks(settled, WaitResult::Settled);
    run_told(cost_waits);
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

// Blocking senders plus reservations waiting in line.
std::size_t IngestQueue::waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_senders_ + room_.waiting();
}

// Records progress for stall checks and ends each wait whose count the settled prefix has reached.
void IngestQueue::progressed_locked(std::vector<SettleCallback>& settled) {
    last_progress_ = now_locked();
    const std::uint64_t prefix = settled_prefix_locked();
    end_waits_locked([&](const SettleWait& wait) { return wait.count <= prefix; }, WaitResult::Settled, settled);
}

void IngestQueue::run_callbacks(std::vector<SettleCallback>& callbacks, WaitResult result) {
    for (auto& done : callbacks) done(result);
}

// Finishes the oldest `count` taken batches in the order they were taken; a count beyond what is
// taken is cut to what is there.
void IngestQueue::batches_finished(std::size_t count) {
    if (count == 0) return;
    finish_taken(taken_, [count](std::deque<Taken>& from, std::vector<Taken>& done) {
        for (std::size_t k = 0; k < count && !from.empty(); ++k) {
            done.push_back(from.front());
            from.pop_front();
        }
    });
}

// Places are positions in taken_ at this moment. Erasing from the last one backward keeps the
// earlier positions right, which holds only when places ascend without repeats; out-of-range
// places are skipped.
void IngestQueue::set_aside(std::span<const std::size_t> places) {
    std::lock_guard lock(mutex_);
    for (const std::size_t place : places) {
        if (place < taken_.size()) aside_.push_back(taken_[place]);
    }
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        if (*place < taken_.size()) taken_.erase(taken_.begin() + static_cast<std::ptrdiff_t>(*place));
    }
}

// `place` is a position in aside_ at this moment; out of range it does nothing.
void IngestQueue::aside_finished(std::size_t place) {
    finish_taken(aside_, [place](std::deque<Taken>& from, std::vector<Taken>& done) {
        if (place >= from.size()) return;
        done.push_back(from[place]);
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(place));
    });
}

// The shared end of finishing: `pick` moves the finished batches out of `from`. The bytes go back
// under kNoClient because the client's share was freed when the batch was taken.
template <class Pick>
void IngestQueue::finish_taken(std::deque<Taken>& from, Pick pick) {
    std::vector<SettleCallback> settled;
    std::vector<std::function<void()>> admitted;
    std::vector<std::function<void()>> cost_waits;
    bool senders_waiting = false;
    {
        std::lock_guard lock(mutex_);
        std::vector<Taken> finished;
        pick(from, finished);
        settled_ += finished.size();
        // Their memory is given back now, not when they were taken.
        for (const Taken& done : finished) {
            room_.unhold(kNoClient, RoomAsk{done.bytes, 0, 0});
            remove_cost_locked(done.client, done.cost);
            settle_locked(done.number);
        }
        progressed_locked(settled);
        admit_locked(admitted);
        senders_waiting = waiting_senders_ > 0 && room_.waiting() == 0;
        admit_cost_locked(cost_waits);
    }
    progressed_.notify_all();
    run_admitted(admitted);
    if (senders_waiting) not_full_.notify_all();
    run_callbacks(settled, WaitResult::Settled);
    run_told(cost_waits);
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

// The settled prefix, not settled_: a count n is reached only when batches 0 to n-1 are all
// settled, whatever order they finished in.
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
        // Looked up again each time, since other waits leaving settle_waits_ move this one.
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

// Returns 0 when already settled and `done` has run; otherwise the id, which the caller passes to
// check_stall to find its end by stall.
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

// Returns the time left before the wait would count as stalled, or nullopt once the wait has
// ended, here or earlier. A blocking wait is answered through its pointer and its thread woken; an
// asynchronous one gets Stalled.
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

// A repeated `true` keeps the first start; `already` backdates it by time held before the call.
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
