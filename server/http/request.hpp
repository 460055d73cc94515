#pragma once

#include "core/util/client_key.hpp"
#include "server/http/headers.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrik::log {
class Span;
}

namespace vondrik::http {

class WriteBudget;
class BodyRoom;

// Request bodies larger than this are refused with 413 by whoever reads them.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// One HTTP request as handlers see it: no transport types.
struct Request {
    std::string method;            // as received, e.g. "GET"
    std::string target;            // as received: path and query
    std::string version = "HTTP/1.1";
    Headers headers;
    std::string body;
    bool body_too_large = false;   // the body went past kBodyLimit and was not kept
    // The largest body the request's route takes, at most kBodyLimit; the gate may lower it.
    std::size_t body_limit = kBodyLimit;
    // The whole body came with the head: the gate sees it already in memory.
    bool body_in_hand = false;
    // Set by the gate of a request whose body nothing reads: the server throws the body away as
    // it arrives, holding no more than a head does, up to body_limit; past it the body is not
    // read further and the connection closes after the answer.
    bool drop_body = false;
    // What the route's body gate returned before the body was read, if the route has a gate.
    std::shared_ptr<void> admission;
    // Where the server takes room for the body as it reads it, if the gate gave one.
    std::shared_ptr<BodyRoom> body_room;
    // How long the request may wait in one line for room (the gate's, then its handler's).
    std::chrono::milliseconds room_wait = std::chrono::seconds(60);
    // True once the client has closed its side: asked before work that only its answer would
    // justify, such as queuing a batch it can no longer learn was queued. Unset when no
    // connection carries the request.
    std::function<bool()> client_gone;
    // The server's bound on answers being built and waiting for their readers; none when no
    // server carries the request.
    WriteBudget* answers = nullptr;
    // Who asks, for the client's share of that bound: the connection's address until a check
    // verifies a caller, which records it here (see vondrik::authorization_of).
    ClientKey client;

    // The trace's "request" span while the request is served; pass it to log::event so a
    // handler's events carry the request's method and target.
    const log::Span* span = nullptr;

    // Filled by the router: the matched pattern's parameters, still percent-encoded.
    std::vector<std::pair<std::string, std::string>> path_params;

    // The target up to the first '?'.
    std::string_view path() const;
    // The text after the first '?'; nullopt when the target has none.
    std::optional<std::string_view> query() const;
    // The raw value of a path parameter, if the route has it.
    std::optional<std::string_view> raw_path_param(std::string_view name) const;
};

}  // namespace vondrik::http
