#include "server/http/connection_cap.hpp"

namespace vondrik::http {

ConnectionCap::Slot::~Slot() {
    if (!cap_) return;
    std::lock_guard guard(cap_->mutex_);
    auto it = cap_->connections_.find(id_);
    if (it != cap_->connections_.end()) (void)cap_->drop_locked(it);
}

bool ConnectionCap::Slot::closable(bool closable) {
    std::lock_guard guard(cap_->mutex_);
    auto it = cap_->connections_.find(id_);
    if (it == cap_->connections_.end()) return false;
    if (it->second.closable != closable) {
        auto& held = cap_->by_source_.at(it->second.source).closable;
        if (closable) {
            held.insert(id_);
        } else {
            held.erase(id_);
        }
        it->second.closable = closable;
    }
    return true;
}

void ConnectionCap::recount_locked(ClientKey source, Source& held, std::size_t count) {
    if (held.count > 0) ranked_.erase({held.count, source});
    held.count = count;
    if (count > 0) ranked_.insert({count, source});
}

std::function<void()> ConnectionCap::drop_locked(std::unordered_map<std::uint64_t, Counted>::iterator it) {
    const ClientKey source = it->second.source;
    auto held = by_source_.find(source);
    held->second.closable.erase(it->first);
    recount_locked(source, held->second, held->second.count - 1);
    if (held->second.count == 0) by_source_.erase(held);
    auto close = std::move(it->second.close);
    connections_.erase(it);
    return close;
}

std::optional<std::uint64_t> ConnectionCap::newest_closable_locked(ClientKey source) const {
    const auto held = by_source_.find(source);
    if (held == by_source_.end() || held->second.closable.empty()) return std::nullopt;
    return *held->second.closable.rbegin();
}

std::optional<std::uint64_t> ConnectionCap::fair_victim_locked(ClientKey source, std::size_t mine) const {
    const std::size_t sources = by_source_.size() + (mine == 0 ? 1 : 0);
    if (mine >= total_ / sources) return std::nullopt;
    // The address holding the most that has a connection to give; one holding only one more than
    // the newcomer would merely trade places with it.
    for (const auto& [count, other] : ranked_) {
        if (count <= mine + 1) break;
        if (other == source) continue;
        if (auto victim = newest_closable_locked(other)) return victim;
    }
    return std::nullopt;
}

std::optional<ConnectionCap::Slot> ConnectionCap::open(ClientKey source, std::function<void()> close) {
    std::function<void()> closed;
    std::optional<Slot> slot;
    {
        std::lock_guard guard(mutex_);
        const auto found = by_source_.find(source);
        const std::size_t mine = found == by_source_.end() ? 0 : found->second.count;
        const bool own_full = per_address_ > 0 && mine >= per_address_;
        const bool all_full = total_ > 0 && connections_.size() >= total_;
        std::optional<std::uint64_t> victim;
        if (own_full) {
            victim = newest_closable_locked(source);
        } else if (all_full) {
            victim = fair_victim_locked(source, mine);
            if (!victim) victim = newest_closable_locked(source);
        }
        if ((own_full || all_full) && !victim) return std::nullopt;
        if (victim) closed = drop_locked(connections_.find(*victim));
        const std::uint64_t id = ++last_id_;
        connections_.emplace(id, Counted{source, true, std::move(close)});
        Source& held = by_source_[source];
        held.closable.insert(id);
        recount_locked(source, held, held.count + 1);
        slot.emplace(Slot(this, id));
    }
    if (closed) closed();
    return slot;
}

std::size_t ConnectionCap::open_count() const {
    std::lock_guard guard(mutex_);
    return connections_.size();
}

}  // namespace vondrik::http
