#pragma once

// The live streams open at once, in all and for each client (a verified user, the owner of what a
// share link opened, else the address). A stream is answered for its whole life, so the connection
// cap never closes it: without a bound of their own, a user's streams from a few addresses would
// hold connections nobody else could get back. The total stays well under the connection cap.
//
// Past a client's own bound, its oldest stream ends for its new one: a dashboard left open in a
// forgotten tab gives way to the one being looked at. Past the total, a newcomer whose client
// holds less than its fair share (the total over the clients holding streams, its own counted)
// ends the oldest stream of the client holding the most, when that one holds more than one above
// the newcomer's; else its own oldest, when it has one; else it is refused.

#include "core/util/client_key.hpp"
#include "core/util/ranked_clients.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace vondrik {

// Streams one client may hold open: as many dashboards as a person watches at once, and then some.
inline constexpr std::size_t kStreamsPerClient = 32;

class LiveStreamBound : public std::enable_shared_from_this<LiveStreamBound> {
public:
    // At most `total` streams and `per_client` of one client; 0 leaves either unbounded. Made
    // through std::make_shared only.
    LiveStreamBound(std::size_t total, std::size_t per_client) : total_(total), per_client_(per_client) {}
    LiveStreamBound(const LiveStreamBound&) = delete;
    LiveStreamBound& operator=(const LiveStreamBound&) = delete;

    // One open stream, counted until dropped.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : bound_(std::move(other.bound_)), id_(other.id_) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class LiveStreamBound;
        Ticket(std::shared_ptr<LiveStreamBound> bound, std::uint64_t id) : bound_(std::move(bound)), id_(id) {}
        std::shared_ptr<LiveStreamBound> bound_;
        std::uint64_t id_;
    };

    // A new stream of `client`; none when it is refused. `end` is called, on the calling thread and
    // with no lock held, for the stream ended to make room: it must end that stream soon. The
    // stream ended is uncounted at once.
    std::optional<Ticket> admit(ClientKey client, std::function<void()> end);

    std::size_t open_count() const;
    std::size_t total() const { return total_; }
    std::size_t per_client() const { return per_client_; }

private:
    struct Counted {
        ClientKey client;
        std::function<void()> end;
    };
    struct Held {
        std::set<std::uint64_t> streams;  // by age
    };

    // Uncounts a stream and hands over its `end`.
    std::function<void()> drop_locked(std::uint64_t id);
    // The stream to end for a newcomer of `client` holding `mine`, past the total.
    std::optional<std::uint64_t> fair_victim_locked(ClientKey client, std::size_t mine) const;

    const std::size_t total_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Counted> streams_;
    std::unordered_map<ClientKey, Held> by_client_;
    RankedClients ranked_;  // by what they hold, the most first
    std::uint64_t last_id_ = 0;
};

}  // namespace vondrik
