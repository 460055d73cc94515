#include "server/http/connection_cap.hpp"

#include <algorithm>
#include <vector>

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
    it->second.closable = closable;
    return true;
}

std::function<void()> ConnectionCap::drop_locked(Connections::iterator it) {
    auto source = by_source_.find(it->second.source);
    if (--source->second == 0) by_source_.erase(source);
    auto close = std::move(it->second.close);
    connections_.erase(it);
    return close;
}

std::optional<ConnectionCap::Slot> ConnectionCap::open(ClientKey source, std::function<void()> close) {
    std::vector<std::function<void()>> to_close;
    std::optional<Slot> slot;
    {
        std::lock_guard guard(mutex_);
        const auto found = by_source_.find(source);
        const std::size_t mine = found == by_source_.end() ? 0 : found->second;
        const auto excess = [](std::size_t count, std::size_t cap) { return cap > 0 && count >= cap ? count + 1 - cap : 0; };
        const std::size_t needed = std::max(excess(connections_.size(), total_), excess(mine, per_address_));
        // Only the newcomer's own address gives room, and only when it can give all that is needed.
        std::vector<Connections::iterator> victims;
        for (auto it = connections_.rbegin(); it != connections_.rend() && victims.size() < needed; ++it) {
            if (it->second.source == source && it->second.closable) victims.push_back(std::prev(it.base()));
        }
        if (victims.size() == needed) {
            for (auto victim : victims) to_close.push_back(drop_locked(victim));
            const std::uint64_t id = ++last_id_;
            connections_.emplace(id, Counted{source, true, std::move(close)});
            ++by_source_[source];
            slot.emplace(Slot(this, id));
        }
    }
    for (auto& c : to_close) c();
    return slot;
}

std::size_t ConnectionCap::open_count() const {
    std::lock_guard guard(mutex_);
    return connections_.size();
}

}  // namespace vondrik::http
