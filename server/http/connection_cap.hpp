#pragma once

// The open connections, over every address and for each address: every connection holds a
// descriptor, and the server keeps some below its limit for storage, logs and the blocking pool.
// A connection counts from its accept until it ends, whatever it does meanwhile: waiting for a
// request, reading a head or a body, being handled or writing its answer. Only a connection that
// waits for or reads a request is closable; one being handled or answered (a live stream
// included) is never closed for the cap.
//
// Past its address's own cap, a new connection closes its address's newest closable connection (a
// flood's newest first, before its older, established ones). Past the total cap, a newcomer whose
// address holds less than its fair share (the total over the addresses holding connections, its
// own counted) closes the newest closable connection of the address holding the most, when that
// address holds more than one above the newcomer's (the next one down when that one has none to
// give: AddressShares' rule, each address its own only client); so the cap, once full, is shared
// out among the addresses that ask, and no few addresses keep the rest out. Otherwise the
// newcomer closes its own address's newest closable connection. It is refused when none can be
// closed for it.

#include "core/util/client_key.hpp"
#include "core/util/ranked_clients.hpp"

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
    // At most `total` connections and `per_address` of one address; 0 leaves either unbounded.
    ConnectionCap(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
    ConnectionCap(const ConnectionCap&) = delete;
    ConnectionCap& operator=(const ConnectionCap&) = delete;

    // One open connection; counted until dropped. Must not outlive its cap.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : cap_(std::exchange(other.cap_, nullptr)), id_(other.id_) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // The connection waits for or reads a request (`closable`), or is handled and answered.
        // False once it has been closed for the cap: it must end.
        bool closable(bool closable);

    private:
        friend class ConnectionCap;
        Slot(ConnectionCap* cap, std::uint64_t id) : cap_(cap), id_(id) {}
        ConnectionCap* cap_;
        std::uint64_t id_;
    };

    // A new connection from `source`, closable from the start; none when it is refused. `close` is
    // called, on the calling thread and with no lock held, for each connection closed to make
    // room: it must end its connection soon.
    std::optional<Slot> open(ClientKey source, std::function<void()> close);

    std::size_t open_count() const;
    std::size_t total() const { return total_; }
    std::size_t per_address() const { return per_address_; }

private:
    struct Counted {
        ClientKey source;
        bool closable = true;
        std::function<void()> close;
    };
    struct Source {
        std::size_t count = 0;
        std::set<std::uint64_t> closable;  // by age
    };

    // Uncounts a connection and hands over its `close`.
    std::function<void()> drop_locked(std::unordered_map<std::uint64_t, Counted>::iterator it);
    // The newest closable connection of `source`, if it has one.
    std::optional<std::uint64_t> newest_closable_locked(ClientKey source) const;

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Counted> connections_;
    std::unordered_map<ClientKey, Source> by_source_;
    // What each address holds; a connection knows no client but its address.
    AddressShares shares_;
    std::uint64_t last_id_ = 0;
};

}  // namespace vondrik::http
