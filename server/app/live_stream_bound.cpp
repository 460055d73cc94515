#include "server/app/live_stream_bound.hpp"

namespace vondrik {

LiveStreamBound::Ticket::~Ticket() {
    if (!bound_) return;
    std::function<void()> end;
    {
        std::lock_guard guard(bound_->mutex_);
        end = bound_->drop_locked(id_);  // nothing when it was ended for another already
    }
}

std::function<void()> LiveStreamBound::drop_locked(std::uint64_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return {};
    const ClientKey client = it->second.client;
    auto held = by_client_.find(client);
    ranked_.erase({held->second.streams.size(), client});
    held->second.streams.erase(id);
    if (held->second.streams.empty()) {
        by_client_.erase(held);
    } else {
        ranked_.insert({held->second.streams.size(), client});
    }
    auto end = std::move(it->second.end);
    streams_.erase(it);
    return end;
}

std::optional<std::uint64_t> LiveStreamBound::fair_victim_locked(ClientKey client, std::size_t mine) const {
    const std::size_t clients = by_client_.size() + (mine == 0 ? 1 : 0);
    if (mine >= total_ / clients) return std::nullopt;
    const auto most = ranked_.begin();
    if (most == ranked_.end() || most->first <= mine + 1 || most->second == client) return std::nullopt;
    return *by_client_.at(most->second).streams.begin();
}

std::optional<LiveStreamBound::Ticket> LiveStreamBound::admit(ClientKey client, std::function<void()> end) {
    std::function<void()> ended;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        const auto found = by_client_.find(client);
        const std::size_t mine = found == by_client_.end() ? 0 : found->second.streams.size();
        const bool own_full = per_client_ > 0 && mine >= per_client_;
        const bool all_full = total_ > 0 && streams_.size() >= total_;
        std::optional<std::uint64_t> victim;
        if (!own_full && all_full) victim = fair_victim_locked(client, mine);
        if ((own_full || all_full) && !victim && mine > 0) victim = *found->second.streams.begin();
        if ((own_full || all_full) && !victim) return std::nullopt;
        if (victim) ended = drop_locked(*victim);
        id = ++last_id_;
        streams_.emplace(id, Counted{client, std::move(end)});
        Held& held = by_client_[client];
        if (!held.streams.empty()) ranked_.erase({held.streams.size(), client});
        held.streams.insert(id);
        ranked_.insert({held.streams.size(), client});
    }
    if (ended) ended();
    return Ticket(shared_from_this(), id);
}

std::size_t LiveStreamBound::open_count() const {
    std::lock_guard guard(mutex_);
    return streams_.size();
}

}  // namespace vondrik
