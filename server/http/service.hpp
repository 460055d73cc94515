#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vondrik::http {

// Everything between the connection and the handlers, outermost first: request tracing, the
// permissive cross-origin layer (which answers every OPTIONS itself), then the router with the
// fallback for GET and HEAD on unmatched paths. Never throws: a failing handler answers 500.
class Service {
public:
    // `bodies` is the gate of requests that no route with a gate takes (OPTIONS, unknown paths,
    // methods a path lacks): no handler reads their bodies.
    Service(Router router, Handler fallback, BodyGate bodies = {})
        : router_(std::move(router)), fallback_(std::move(fallback)), bodies_(std::move(bodies)) {}

    // With `answer`, the request is answered with it (traced as any other) instead of routed.
    boost::asio::awaitable<Response> handle(Request& req, std::optional<Response> answer = std::nullopt) const;

    // Before the body of `head` is read: waits for the gate of the route it goes to, if any, and
    // keeps what the gate admits in head.admission and head.body_room. The gate's answer when it
    // refuses the request: the caller then hands it to handle() and does not read the body.
    boost::asio::awaitable<std::optional<Response>> admit(Request& head, std::optional<std::size_t> body_length) const;

private:
    boost::asio::awaitable<Response> dispatch(Request& req) const;

    Router router_;
    Handler fallback_;
    BodyGate bodies_;
};

// The request target as the trace logs it: the value of a "token" query parameter and the path
// segment after "tokens" or "shares" are replaced, so no secret reaches the log.
std::string redact_target(std::string_view target);

}  // namespace vondrik::http
