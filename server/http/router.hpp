#pragma once

#include "server/http/body_room.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// What a body gate decided: read the body and hand `admission` to the handler as
// Request::admission, or answer at once with `answer`, the body unread and the connection closed.
// With `body_room`, the body is read only as room for it is taken there (Request::body_room).
struct GateResult {
    std::shared_ptr<void> admission;
    std::optional<Response> answer;
    std::shared_ptr<BodyRoom> body_room;
};

// Runs once a request's head is in, before its body is read: the body is read only when it
// completes. `body_length` is the declared length, absent for a chunked body. The gate may record
// who asks on the head (Request::client); the same request then goes to the handler.
using BodyGate =
    std::function<boost::asio::awaitable<GateResult>(Request& head, std::optional<std::size_t> body_length)>;

// Method-and-path routing. A pattern is a fixed path in which a segment written in braces
// ("{id}") matches one non-empty segment and hands it to the handler as a path parameter. Paths
// are matched as received, before percent-decoding, byte for byte; a fixed segment wins over a
// parameter in the same place. A GET route also answers HEAD.
class Router {
public:
    void add(std::string_view pattern, std::string method, Handler handler, BodyGate gate = {});

    struct Match {
        enum class Kind { Found, MethodNotAllowed, NoPath } kind = Kind::NoPath;
        const Handler* handler = nullptr;
        const BodyGate* gate = nullptr;  // set when the route has one
        std::string allow;  // for MethodNotAllowed: the path's methods in registration order
    };

    // Fills req.path_params when a route is found.
    Match match(Request& req) const;

    std::size_t path_count() const { return paths_.size(); }
    std::size_t route_count() const;

private:
    struct Segment {
        std::string text;
        bool param = false;
    };
    struct Route {
        std::string method;
        Handler handler;
        BodyGate gate;
    };
    struct Path {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<Route> routes;
    };
    std::vector<Path> paths_;
};

}  // namespace vondrik::http
