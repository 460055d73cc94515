#pragma once

#include "server/app/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vondrik::routes {

using RouteHandler = boost::asio::awaitable<http::Response> (*)(const AppState&, http::Request&);
using RouteGate = boost::asio::awaitable<http::GateResult> (*)(const AppState&, http::Request&,
                                                              std::optional<std::size_t>);

// What a route reads of a request's body, stated for every route so that a longer body is
// refused from the head (413) before any of it is read.
enum class RouteBody {
    // None: a body, up to kSmallBodyLimit, is thrown away as it arrives, holding no room among
    // request bodies (unread_body_gate); past it, 413.
    None,
    Small,  // a few names and numbers: at most kSmallBodyLimit
    Large,  // at most http::kBodyLimit
};

struct RouteEntry {
    std::string_view path;
    std::string_view method;
    std::string_view name;
    RouteHandler handler;
    RouteBody body;
    // Runs before the body is read (http::BodyGate); without one, a route's bodies go through
    // admit_body (routes/body_gate) with the limit of `body`.
    RouteGate gate = nullptr;
};

// The largest body a route of `body` takes.
std::size_t body_limit(RouteBody body);

// The answer's "error" to every write on a database opened read-only (503).
inline constexpr std::string_view kReadOnlyError = "the database is open read-only: the server refuses every write";

// The 62 routes under "/api/v1", in registration order.
std::span<const RouteEntry> route_table();

// A router over `state` holding every route; `state` must outlive it.
http::Router router(const AppState& state);

}  // namespace vondrik::routes
