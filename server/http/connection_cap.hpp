#pragma once

// The open connections, over every address and for each address: every connection holds a
// descriptor, and the server keeps some below its limit for storage, logs and the blocking pool.
// A connection counts from its accept until it ends, whatever it does meanwhile: waiting for a
// request, reading a head or a body, being handled or writing its answer. A new connection past
// either cap makes room by closing its own address's newest connection that is idle or reading a
// request (a flood's newest first, before its older, established ones); when its address has
// none, it is refused. The connections of other addresses are never closed for it, and a
// connection being handled or writing its answer is never closed for the cap.

#include "core/util/client_key.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    using Connections = std::map<std::uint64_t, Counted>;  // by age

    // Uncounts a connection and hands over its `close`.
    std::function<void()> drop_locked(Connections::iterator it);

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    Connections connections_;
    std::unordered_map<ClientKey, std::size_t> by_source_;
    std::uint64_t last_id_ = 0;
};

}  // namespace vondrik::http
