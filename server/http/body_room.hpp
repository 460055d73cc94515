#pragma once

// Room for a request body as it arrives, which a route's body gate may hand the server: the
// server takes it in steps, each before it reads the bytes the step is for, so that a body holds
// room for what has arrived and not for what it declares.

#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace vondrik::http {

class BodyRoom {
public:
    virtual ~BodyRoom() = default;
    // Takes room for `bytes` more when it is there now, without waiting.
    virtual bool try_take(std::size_t bytes) = 0;
    // Waits for room for `bytes` more; the answer to give instead when it cannot be had (the
    // body is then left unread and the connection closed).
    virtual boost::asio::awaitable<std::optional<Response>> take(std::size_t bytes) = 0;
    // Whether the body, `filled` bytes into the step it took last, fills it too slowly (it would
    // need more than `limit` for the step) while others wait for room: it then gives its room back.
    virtual bool stalled(std::size_t filled, std::chrono::steady_clock::duration limit) const = 0;
    // The body is in: it takes no more room.
    virtual void complete() = 0;
};

}  // namespace vondrik::http
