/*
 * Counts connections under one std::mutex. connections_ holds each id's Counted state. by_source_
 * counts each address's connections and, while ranking, keeps its ClosingOrder. shares_ mirrors
 * those counts for the fair-share choice, and idle_ lists waiting connections across addresses.
 * open() admits a newcomer, dropping one victim first when a cap is full. Slot calls update() to
 * move its connection between Reading, Waiting and Busy, and the Slot destructor drops it. A
 * victim's close runs only after the lock is released.
 */
#include "server/http/connection_cap.hpp"

namespace vondrik::http {

namespace {

// Idle connections looked at, the longest idle first, for one of an address at its share: a walk
// bounded whatever holds the cap.
constexpr std::size_t kIdleLooks = 256;

}  // namespace

ConnectionCap::Slot::~Slot() {
    if (!cap_) return;
    const auto now = cap_->clock_();
    std::lock_guard guard(cap_->mutex_);
    auto it = cap_->connections_.find(id_);
    // Not found means it was already dropped to make room for another, and its counts were taken
    // away then.
    if (it == cap_->connections_.end()) return;
    (void)cap_->drop_locked(it);
    // A connection fewer may bring the cap under a quarter, which stops ranking.
    cap_->rerank_locked(now);
}

bool ConnectionCap::Slot::waiting() { return cap_->update(id_, State::Waiting, 0, 0, 0); }

bool ConnectionCap::Slot::reading(std::uint64_t head, std::size_t bytes, std::size_t received) {
    return cap_->update(id_, State::Reading, head, bytes, received);
}

bool ConnectionCap::Slot::busy() { return cap_->update(id_, State::Busy, 0, 0, 0); }

bool ConnectionCap::update(std::uint64_t id, State state, std::uint64_t head, std::size_t bytes,
                           std::size_t received) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    auto it = connections_.find(id);
    // The id is gone once drop_locked closed it for the cap: the caller must end the connection.
    if (it == connections_.end()) return false;
    Counted& c = it->second;
    // Unplaced before its standing changes, because the order and idle_ find it by the old keys.
    unplace_locked(it);
    if (state == State::Waiting) {
        c.standing = {0, now, now, true};
    } else if (state == State::Reading && (c.state != State::Reading || head != c.head)) {
        c.head = head;
        c.received = received;
        c.standing = {bytes, now, now, false};
    } else if (state == State::Reading) {
        // For the same head, activity moves only when more bytes arrived. A head re-reported with
        // nothing new keeps its old active time, so it can still go silent.
        if (received > c.received) c.standing.active = now;
        c.received = received;
        c.standing.bytes = bytes;
    }
    c.state = state;
    if (ranking_) place_locked(it, now);
    return true;
}

void ConnectionCap::place_locked(Connections::iterator it, TimePoint now) {
    Counted& c = it->second;
    // A busy connection is never placed, so it is never closable.
    if (c.state == State::Busy) return;
    by_source_.at(c.source).order.place(it->first, c.standing, now);
    if (c.standing.waiting) idle_.insert({c.standing.active, it->first});
    c.placed = true;
}

void ConnectionCap::unplace_locked(Connections::iterator it) {
    Counted& c = it->second;
    if (!c.placed) return;
    by_source_.at(c.source).order.remove(it->first);
    if (c.standing.waiting) idle_.erase({c.standing.active, it->first});
    c.placed = false;
}

void ConnectionCap::rerank_locked(TimePoint now) {
    const std::size_t count = connections_.size();
    const std::size_t top = shares_.ranked().empty() ? 0 : shares_.ranked().begin()->first;
    // Starts and stops at different points so that ranking does not flip on every connection.
    // Example with total 100: ranking starts at 51 open and stops at 24. top is the count at the
    // start of shares_.ranked().
    if (!ranking_ && ((total_ > 0 && count > total_ / 2) || (per_address_ > 0 && top > per_address_ / 2))) {
        ranking_ = true;
        for (auto it = connections_.begin(); it != connections_.end(); ++it) place_locked(it, now);
    } else if (ranking_ && (total_ == 0 || count < total_ / 4) && (per_address_ == 0 || top < per_address_ / 4)) {
        ranking_ = false;
        // Flags are cleared and orders replaced whole instead of unplacing each connection.
        for (auto& [id, c] : connections_) c.placed = false;
        for (auto& [key, source] : by_source_) source.order = ClosingOrder{};
        idle_.clear();
    }
}

std::function<void()> ConnectionCap::drop_locked(Connections::iterator it) {
    // Unplaced before the address's entry can be erased below, since unplace_locked looks the
    // entry up with at().
    unplace_locked(it);
    const ClientKey source = it->second.source;
    auto held = by_source_.find(source);
    shares_.take_away({source, source}, 1);
    if (--held->second.count == 0) by_source_.erase(held);
    // The close is handed out so that open() can call it once the lock is released.
    auto close = std::move(it->second.close);
    connections_.erase(it);
    return close;
}

std::optional<std::uint64_t> ConnectionCap::to_close_locked(ClientKey source, std::size_t mine, bool own_full,
                                                            TimePoint now) {
    // Past its own cap, only its own address gives way, and the newcomer is refused when that
    // address has nothing placed.
    if (own_full) return by_source_.at(source).order.first(now);
    // The newcomer's address counts itself when it holds none yet. Example: total 12, three
    // addresses holding, mine 0: addresses is 4, 0 × 4 < 12, so it is under its share, and least
    // is 3.
    const std::size_t addresses = shares_.addresses() + (mine == 0 ? 1 : 0);
    if (mine * addresses < total_) {
        // Under its share: another address's longest idle connection, of one holding at least its
        // share rounded down, costs nobody anything.
        const std::size_t least = total_ / addresses;
        std::size_t looked = 0;
        for (const auto& [since, id] : idle_) {
            // Stops after kIdleLooks entries, so the time taken is bounded however many
            // connections sit idle.
            if (++looked > kIdleLooks) break;
            const ClientKey holder = connections_.at(id).source;
            if (holder != source && shares_.held(holder) >= least) return id;
        }
    }
    const auto gives = shares_.who_gives_way({source, source}, total_, 1, [&](const AddressShares::Giver& giver) {
        const auto found = by_source_.find(giver.holder.address);
        // Only an address with something placed in its order can give way, so first() below has an
        // entry to return.
        return found != by_source_.end() && !found->second.order.empty();
    });
    if (!gives) return std::nullopt;
    return by_source_.at(gives->holder.address).order.first(now);
}

std::optional<ConnectionCap::Slot> ConnectionCap::open(ClientKey source, std::function<void()> close) {
    const auto now = clock_();
    std::function<void()> closed;
    std::optional<Slot> slot;
    {
        std::lock_guard guard(mutex_);
        const auto found = by_source_.find(source);
        const std::size_t mine = found == by_source_.end() ? 0 : found->second.count;
        const bool own_full = per_address_ > 0 && mine >= per_address_;
        const bool all_full = total_ > 0 && connections_.size() >= total_;
        if (own_full || all_full) {
            // Builds the orders if ranking had not begun, so that to_close_locked has them to
            // read.
            rerank_locked(now);  // full is more than half full: the order is kept from here
            const auto victim = to_close_locked(source, mine, own_full, now);
            // Refused with nothing changed: no victim was dropped.
            if (!victim) return std::nullopt;
            closed = drop_locked(connections_.find(*victim));
        }
        // Ids start at 1, so the default `but` of 0 in ClosingOrder::first never excludes a real
        // connection.
        const std::uint64_t id = ++last_id_;
        const auto it = connections_.emplace(id, Counted{source, State::Reading, 0, 0, {0, now, now, false}, false,
                                                         std::move(close)}).first;
        ++by_source_[source].count;
        shares_.add({source, source}, 1);
        if (ranking_) place_locked(it, now);
        // The added connection may push the cap past half full, which starts ranking.
        rerank_locked(now);
        slot.emplace(Slot(this, id));
    }
    // Run after the guard is released, as open() promises, so a close that locks mutex_ again
    // cannot deadlock on this thread.
    if (closed) closed();
    return slot;
}

std::size_t ConnectionCap::open_count() const {
    std::lock_guard guard(mutex_);
    return connections_.size();
}

}  // namespace vondrik::http
