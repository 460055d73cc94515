#include "server/app/live_stream_bound.hpp"

namespace vondrik {

namespace {

// Viewers of share links: told apart by nothing but their address.
bool is_viewer(ClientKey client) {
    return client.kind() == ClientKey::Kind::Links || client.kind() == ClientKey::Kind::Share;
}

template <class Map, class Key>
std::size_t streams_in(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second.size();
}

}  // namespace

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
    const Holder holder = it->second.holder;
    const auto client = by_client_.find(holder.client);
    client->second.erase(id);
    if (client->second.empty()) by_client_.erase(client);
    const auto held = by_holder_.find(holder);
    held->second.erase(id);
    if (held->second.empty()) by_holder_.erase(held);
    shares_.take_away(holder, 1);
    auto end = std::move(it->second.end);
    streams_.erase(it);
    return end;
}

std::optional<std::uint64_t> LiveStreamBound::to_end_locked(const Holder& asking) const {
    // A viewer never ends another viewer of the same links behind his address: the browser whose
    // stream ended would reopen it at once.
    const bool viewer = is_viewer(asking.client);
    const auto gives = shares_.who_gives_way(asking, total_, 1, [&](const AddressShares::Giver& g) {
        if (g.holder == asking) return !viewer && by_client_.contains(asking.client);
        return true;  // every holder ranked holds a stream
    });
    if (!gives) return std::nullopt;
    // His own oldest, or the oldest of a client spread over many addresses, from whatever
    // address; another's oldest from the address chosen.
    if (gives->anywhere || gives->holder == asking) return *by_client_.at(gives->holder.client).begin();
    return *by_holder_.at(gives->holder).begin();
}

std::optional<LiveStreamBound::Ticket> LiveStreamBound::admit(ClientKey address, ClientKey client,
                                                              std::function<void()> end) {
    std::function<void()> ended;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        const Holder asking{address, client};
        const bool viewer = is_viewer(client);
        const std::size_t mine = viewer ? streams_in(by_holder_, asking) : streams_in(by_client_, client);
        std::optional<std::uint64_t> victim;
        if (per_client_ > 0 && mine >= per_client_) {
            if (viewer) return std::nullopt;
            victim = *by_client_.at(client).begin();
        } else if (total_ > 0 && streams_.size() >= total_) {
            victim = to_end_locked(asking);
            if (!victim) return std::nullopt;
        }
        if (victim) ended = drop_locked(*victim);
        id = ++last_id_;
        streams_.emplace(id, Counted{asking, std::move(end)});
        by_client_[client].insert(id);
        by_holder_[asking].insert(id);
        shares_.add(asking, 1);
    }
    if (ended) ended();
    return Ticket(shared_from_this(), id);
}

std::size_t LiveStreamBound::open_count() const {
    std::lock_guard guard(mutex_);
    return streams_.size();
}

}  // namespace vondrik
