#pragma once

// The open connections, over every address and for each address: every connection holds a
// descriptor, and the server keeps some below its limit for storage, logs and the blocking pool.
// A connection counts from its accept until it ends, whatever it does meanwhile: waiting for a
// request, reading a head or a body, being handled or writing its answer. Only a connection that
// waits for or reads a request is closable; one being handled or answered (a live stream
// included) is never closed for the cap.
//
// Within an address, connections close in the order the bound on unfinished heads follows too
// (ClosingOrder): the one making least progress for what it holds first. Past its address's own
// cap, a new connection closes the first of its address's, and is refused only when the address
// has nothing it may close.
//
// Past the total cap, a newcomer whose address holds less than its fair share (the total over the
// addresses holding connections, its own counted) first takes the longest idle connection waiting
// for its next request of another address holding at least its share (rounded down): such a
// connection costs its client nothing to reopen, so a fresh address is served rather than refused
// while idle connections fill the cap, and connections in use are kept. Without one, the address
// holding the most beyond its share, when it holds more than one above the newcomer's, closes the
// first of its order (AddressShares' rule, each address its own only client); otherwise the
// newcomer's own address does. No address within its share loses a head being read for others.
// So the cap, once full, is shared out among the addresses that ask. Choosing costs O(log n).
//
// The order is kept only while the cap is more than half full or an address holds more than half
// its own cap, so that an ordinary request costs a few stores, not the upkeep of an order.

#include "core/util/client_key.hpp"
#include "core/util/ranked_clients.hpp"
#include "server/http/closing_order.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace vondrik::http {

class ConnectionCap {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most `total` connections and `per_address` of one address; 0 leaves either unbounded.
    ConnectionCap(std::size_t total, std::size_t per_address, Clock clock = &std::chrono::steady_clock::now)
        : total_(total), per_address_(per_address), clock_(std::move(clock)) {}
    ConnectionCap(const ConnectionCap&) = delete;
    ConnectionCap& operator=(const ConnectionCap&) = delete;

    // One open connection; counted until dropped. Must not outlive its cap. Each call says what
    // the connection does from now on, and is false once it has been closed for the cap: it must
    // end.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : cap_(std::exchange(other.cap_, nullptr)), id_(other.id_) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // Waits for its next request, kept alive.
        bool waiting();
        // Reads the head numbered `head` (or a body nothing reads), holding `bytes` for it, of
        // which `received` arrived so far.
        bool reading(std::uint64_t head, std::size_t bytes, std::size_t received);
        // Is handled or answered.
        bool busy();

    private:
        friend class ConnectionCap;
        Slot(ConnectionCap* cap, std::uint64_t id) : cap_(cap), id_(id) {}
        ConnectionCap* cap_;
        std::uint64_t id_;
    };

    // A new connection from `source`, reading its first head from the start; none when it is
    // refused. `close` is called, on the calling thread and with no lock held, for each
    // connection closed to make room: it must end its connection soon.
    std::optional<Slot> open(ClientKey source, std::function<void()> close);

    std::size_t open_count() const;
    std::size_t total() const { return total_; }
    std::size_t per_address() const { return per_address_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class State : std::uint8_t { Busy, Waiting, Reading };
    struct Counted {
        ClientKey source;
        State state = State::Reading;
        std::uint64_t head = 0;
        std::size_t received = 0;
        ClosingOrder::Standing standing;
        bool placed = false;  // in its address's order (and among the idle, waiting)
        std::function<void()> close;
    };
    struct Source {
        std::size_t count = 0;
        ClosingOrder order;  // while ranking
    };
    using Connections = std::unordered_map<std::uint64_t, Counted>;

    // Says what the slot's connection does now; false once it was closed for the cap.
    bool update(std::uint64_t id, State state, std::uint64_t head, std::size_t bytes, std::size_t received);
    void place_locked(Connections::iterator it, TimePoint now);
    void unplace_locked(Connections::iterator it);
    // Keeps the order while the cap or an address is more than half full, drops it once both
    // are under a quarter.
    void rerank_locked(TimePoint now);
    // Uncounts a connection and hands over its `close`.
    std::function<void()> drop_locked(Connections::iterator it);
    // The connection to close for a newcomer from `source` holding `mine`, when its address's
    // cap (`own_full`) or the total is full; none when it is refused.
    std::optional<std::uint64_t> to_close_locked(ClientKey source, std::size_t mine, bool own_full, TimePoint now);

    const std::size_t total_;
    const std::size_t per_address_;
    const Clock clock_;
    mutable std::mutex mutex_;
    Connections connections_;
    std::unordered_map<ClientKey, Source> by_source_;
    // What each address holds; a connection knows no client but its address.
    AddressShares shares_;
    // While ranking: every connection waiting for its next request, the longest idle first.
    std::set<std::pair<TimePoint, std::uint64_t>> idle_;
    bool ranking_ = false;
    std::uint64_t last_id_ = 0;
};

}  // namespace vondrik::http
