#pragma once

// The bytes of answers being built and of answers handed to the transport and not yet written,
// over every connection. A client that never reads keeps its answer until its write deadline
// passes, and a large answer takes several times its size while it is built; this bound keeps
// many such clients from growing the server without limit while others are still served.
//
// The bound is shared between clients: past it, a client is still served while it stays within
// its share (the bound divided by the clients holding room, itself counted), so one client that
// fills the bound, over as many connections as it likes, is refused and the next client is not.
// Shares let the total pass the bound, never twice it. A client is who the request's checks
// verified (Request::client): credentials nobody checked never make one.

#include "core/util/client_key.hpp"
#include "core/util/counted_hold.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vondrik::http {

// Writes this small are always taken, though counted: media files go out in pieces of this
// size, and small answers (a version, a refusal) must not wait for large ones.
inline constexpr std::size_t kAlwaysWritten = 64 * 1024;

class WriteBudget {
public:
    explicit WriteBudget(std::size_t limit) : limit_(limit) {}
    WriteBudget(const WriteBudget&) = delete;
    WriteBudget& operator=(const WriteBudget&) = delete;

    // Counts its bytes until dropped; false when refused. Must not outlive its budget.
    using Hold = CountedHold<WriteBudget, ClientKey>;

    // Counts `bytes` for `client` until the hold is dropped. Refused when they are more than
    // kAlwaysWritten, the total would pass the limit, and the client would then hold more than
    // its share: the limit divided by the clients holding room, itself included, or the total
    // would pass twice the limit. When nothing is held, an answer larger than the whole bound is
    // taken, like a batch in the ingest queue.
    Hold take(std::size_t bytes, ClientKey client);

    std::size_t unsent() const;
    // What `client` holds now.
    std::size_t held_by(ClientKey client) const;
    std::size_t limit() const { return limit_; }

private:
    friend Hold;
    void give_back(std::size_t bytes, ClientKey client);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t unsent_ = 0;
    std::unordered_map<ClientKey, std::size_t> held_;  // only clients holding more than nothing
};

struct Request;

// Room for building a large answer to `req`: `bytes`, the most its builder expects to hold at
// once, taken for the request's client from the bound of the server that carries the request
// until the hold is dropped. nullopt when refused: answer Response::retry_later(). Builders
// estimated at kAlwaysWritten or less are never refused; a request no server carries has no bound.
std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes);

}  // namespace vondrik::http
