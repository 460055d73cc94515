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

std::function<void()> ConnectionCap::drop_locked(std::unordered_map<std::uint64_t, Counted>::iterator it) {
    const ClientKey source = it->second.source;
    auto held = by_source_.find(source);
    held->second.closable.erase(it->first);
    shares_.take_away({source, source}, 1);
    if (--held->second.count == 0) by_source_.erase(held);
    auto close = std::move(it->second.close);
    connections_.erase(it);
    return close;
}

std::optional<std::uint64_t> ConnectionCap::newest_closable_locked(ClientKey source) const {
    const auto held = by_source_.find(source);
    if (held == by_source_.end() || held->second.closable.empty()) return std::nullopt;
    return *held->second.closable.rbegin();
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
            const auto gives = shares_.who_gives_way({source, source}, total_, 1, [&](const AddressShares::Holder& h) {
                return newest_closable_locked(h.address).has_value();
            });
            if (gives) victim = newest_closable_locked(gives->address);
        }
        if ((own_full || all_full) && !victim) return std::nullopt;
        if (victim) closed = drop_locked(connections_.find(*victim));
        const std::uint64_t id = ++last_id_;
        connections_.emplace(id, Counted{source, true, std::move(close)});
        Source& held = by_source_[source];
        held.closable.insert(id);
        ++held.count;
        shares_.add({source, source}, 1);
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
