#include "server/routes/body_gate.hpp"

#include "core/log/logger.hpp"
#include "server/auth/request_access.hpp"
#include "server/http/extract.hpp"
#include "server/log_targets.hpp"
#include "server/routes/ingest.hpp"

#include <algorithm>
#include <utility>

namespace vondrik::routes {

http::Response body_cut_short() {
    log::event(log::Level::Info, kRoutesLog, "request body waited too long for room to go on", {}, nullptr);
    return http::Response::json(
        408, R"({"error":"the body waited too long for room to go on while others waited: send it again"})");
}

std::chrono::milliseconds step_wait(const BodyLine& line, const BodyLine::Room& body, std::chrono::milliseconds room_wait) {
    return line.begun(body) ? std::min<std::chrono::milliseconds>(room_wait, BodyLine::kLaterStepWait) : room_wait;
}

bool LineBodyRoom::try_take(std::size_t bytes) { return line_->try_step(body_, bytes); }

boost::asio::awaitable<std::optional<http::Response>> LineBodyRoom::take(std::size_t bytes) {
    // A body under way waits a few seconds at most, then gives its room back.
    const bool later = line_->begun(body_);
    const auto taken =
        co_await take_body_step(*line_, body_, bytes, std::chrono::steady_clock::now() + step_wait(*line_, body_, room_wait_));
    if (!taken) co_return later ? body_cut_short() : http::Response::retry_later();
    // Closed: the server is draining.
    if (!*taken) co_return http::Response::empty(503);
    co_return std::nullopt;
}

bool LineBodyRoom::stalled(std::size_t filled, std::chrono::steady_clock::duration limit) const {
    return line_->stalled(body_, filled, limit);
}

void LineBodyRoom::complete() { line_->finish(body_); }

boost::asio::awaitable<http::GateResult> admit_body(const AppState& state, http::Request& head,
                                                    std::optional<std::size_t> body_length, std::size_t limit) {
    if (body_length && *body_length > limit) {
        head.body_too_large = true;
        co_return http::GateResult{{}, http::check_body_limit(head), {}};
    }
    head.body_limit = limit;
    if (body_length && *body_length == 0) co_return http::GateResult{};
    const auto& line = state.request_bodies;
    if (head.body_in_hand && body_length) {
        // Its bytes are here already, within what a head may bring with it: it holds its room
        // when the line has it now, and is never made to wait behind bodies still arriving for
        // room for bytes the server holds anyway.
        BodyLine::Room in_hand = line->open(head.client, *body_length);
        if (!line->try_step(in_hand, *body_length)) co_return http::GateResult{};
        line->finish(in_hand);
        auto room = std::make_shared<LineBodyRoom>(line, std::move(in_hand), head.room_wait);
        co_return http::GateResult{room, std::nullopt, nullptr};
    }
    // Verified, the token records its user as the request's client.
    if (head.headers.get("authorization")) (void)co_await authenticate(state, head);
    auto room = std::make_shared<LineBodyRoom>(line, line->open(head.client, body_length.value_or(limit)),
                                               head.room_wait);
    co_return http::GateResult{room, std::nullopt, room};
}

boost::asio::awaitable<http::GateResult> unread_body_gate(http::Request& head, std::optional<std::size_t> body_length) {
    if (body_length && *body_length > kSmallBodyLimit) {
        head.body_too_large = true;
        co_return http::GateResult{{}, http::check_body_limit(head), {}};
    }
    head.body_limit = kSmallBodyLimit;
    head.drop_body = true;
    co_return http::GateResult{};
}

boost::asio::awaitable<http::GateResult> unrouted_body_gate(http::Request& head, std::optional<std::size_t>) {
    head.body_limit = kSmallBodyLimit;
    head.drop_body = true;
    co_return http::GateResult{};
}

}  // namespace vondrik::routes
