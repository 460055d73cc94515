#pragma once

// The body gate of every route that has no gate of its own, and of requests no route takes:
// a body that is read takes room, as it arrives, in the bound on request bodies
// (AppState::request_bodies), counted for the caller its token names, else for its connection's
// address; a route whose bodies are small by nature refuses a longer one with 413 before reading
// any of it. A body nothing reads takes no room there: the server throws it away as it arrives.

#include "core/ingest/body_line.hpp"
#include "server/app/app_state.hpp"
#include "server/http/body_room.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace vondrik::routes {

// The largest body of login, registration, token creation, a run's state change, a share and
// the account changes: their bodies hold a few names and numbers.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;

// Room for one body in a BodyLine, taken by the server in steps as the body arrives (the pace
// rule of http::BodyRoom) and given back when dropped.
class LineBodyRoom : public http::BodyRoom {
public:
    LineBodyRoom(std::shared_ptr<BodyLine> line, BodyLine::Room body, std::chrono::milliseconds wait)
        : line_(std::move(line)), body_(std::move(body)), room_wait_(wait) {}

    bool try_take(std::size_t bytes) override;
    boost::asio::awaitable<std::optional<http::Response>> take(std::size_t bytes) override;
    bool stalled(std::size_t filled, std::chrono::steady_clock::duration limit) const override;
    void complete() override;

private:
    std::shared_ptr<BodyLine> line_;
    BodyLine::Room body_;  // goes before its line
    std::chrono::milliseconds room_wait_;
};

// The answer to a body under way that waited past BodyLine::kLaterStepWait for its next step of
// room while others waited: it gives its room back and is not read further.
http::Response body_cut_short();

// How long a step of `body` may wait for room: `room_wait` for its first step, at most
// BodyLine::kLaterStepWait for a later one.
std::chrono::milliseconds step_wait(const BodyLine& line, const BodyLine::Room& body, std::chrono::milliseconds room_wait);

// Refuses a declared length over `limit` with the 413 the body's reader would give, and has the
// server stop a chunked body at `limit`; otherwise takes room for the body in `state`'s line of
// request bodies. A token in the head is resolved first (a failure refuses nothing: the handler
// judges the token), so that a verified caller's bodies count as that caller's and not as its
// address's. A body that came whole with its head takes its room at once when it fits, and goes
// on without room when it does not: its bytes are in memory already, no more than a head's read
// brings, on a connection the cap on connections counts.
boost::asio::awaitable<http::GateResult> admit_body(const AppState& state, http::Request& head,
                                                    std::optional<std::size_t> body_length, std::size_t limit);

// The gate of a route that reads no body: a declared length over kSmallBodyLimit is refused like
// admit_body's; a shorter body is thrown away as it arrives (Request::drop_body), and a chunked
// one is not read past kSmallBodyLimit.
boost::asio::awaitable<http::GateResult> unread_body_gate(http::Request& head, std::optional<std::size_t> body_length);

// The gate of requests that reach no route (OPTIONS, unknown paths, methods a path lacks): their
// answer never depends on their body, which is thrown away as it arrives up to kSmallBodyLimit;
// a longer one is not read, and the connection closes after the answer.
boost::asio::awaitable<http::GateResult> unrouted_body_gate(http::Request& head, std::optional<std::size_t> body_length);

}  // namespace vondrik::routes
