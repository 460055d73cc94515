#pragma once

// The live streams open at once, in all and for each client (a verified user, the owner of what a
// share link opened, else the address), each from an address (an IPv6 /64). A stream is answered
// for its whole life, so the connection cap never closes it: without a bound of their own, a user's
// streams from a few addresses would hold connections nobody else could get back. The total stays
// well under the connection cap.
//
// Past a user's own bound (counted over every address), his oldest stream ends for his new one: a
// dashboard left open in a forgotten tab gives way to the one being looked at. Viewers of share
// links are one client per owner, and nobody can tell them apart but by their address, so their
// own bound counts the owner's viewers behind one address; past it a viewer is refused rather than
// ending another's stream, which its browser would reopen at once, ending the next.
//
// Past the total, the streams are shared out by address first, then by client within the address,
// and by client over all his addresses too (AddressShares, a client spread over many addresses
// weighed like one address holding all his streams): a newcomer, weighed as his address or himself
// over all his addresses, whichever holds more, ends the oldest stream of whoever holds the most
// beyond an address's fair share on either key, when it holds more than one above him and is
// further beyond that share than he is: of an address, of its client holding the most; of a client
// (a user, or the owner of the links viewed), his oldest from any address. Else, holding less than
// his share of his own address, the oldest of that address's client holding the most; else, a
// user, his own oldest. Otherwise he is refused. Accounts cost nothing, so no crowd of them behind
// a few addresses ends the streams of a user behind another address holding few; addresses are
// cheap too, so neither does one link viewed from thousands of them.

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

    // A new stream of `client` from `address` (the connection's); none when it is refused. `end` is called, on the calling thread and
    // with no lock held, for the stream ended to make room: it must end that stream soon. The
    // stream ended is uncounted at once.
    std::optional<Ticket> admit(ClientKey address, ClientKey client, std::function<void()> end);

    std::size_t open_count() const;
    std::size_t total() const { return total_; }
    std::size_t per_client() const { return per_client_; }

private:
    using Holder = AddressShares::Holder;
    struct Counted {
        Holder holder;
        std::function<void()> end;
    };
    struct HolderHash {
        std::size_t operator()(const Holder& h) const noexcept {
            return std::hash<ClientKey>{}(h.address) * 31 + std::hash<ClientKey>{}(h.client);
        }
    };
    using Streams = std::set<std::uint64_t>;  // by age

    // Uncounts a stream and hands over its `end`.
    std::function<void()> drop_locked(std::uint64_t id);
    // The stream to end for a newcomer `asking`, past the total: none when it is refused.
    std::optional<std::uint64_t> to_end_locked(const Holder& asking) const;

    const std::size_t total_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Counted> streams_;
    std::unordered_map<ClientKey, Streams> by_client_;  // over every address
    std::unordered_map<Holder, Streams, HolderHash> by_holder_;
    AddressShares shares_{true};  // by address, and by client over all its addresses
    std::uint64_t last_id_ = 0;
};

}  // namespace vondrik
