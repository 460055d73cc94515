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

struct RouteSpec {
    std::string_view path;
    std::string_view method;
    std::string_view name;
    RouteHandler handler;
    RouteGate gate = nullptr;  // runs before the body is read (http::BodyGate)
    // The largest body the route takes; without a gate of its own, its bodies go through
    // admit_body (routes/body_gate) with this limit.
    std::size_t body_limit = http::kBodyLimit;
};

// The answer's "error" to every write on a database opened read-only (503).
inline constexpr std::string_view kReadOnlyError = "the database is open read-only: the server refuses every write";

// The 62 routes under "/api/v1", in registration order.
std::span<const RouteSpec> route_table();

// A router over `state` holding every route; `state` must outlive it.
http::Router router(const AppState& state);

}  // namespace vondrik::routes
