/*
 * Turns the ingest queue's and body line's callback waits into coroutines bounded by a deadline,
 * all through wait_with_deadline. Each function hands it a start lambda, which enters the line and
 * records the ticket the line returns, and an expire lambda, which tries to cancel by that ticket
 * once the deadline passes. The ticket sits in a shared_ptr, so expire reads the value start wrote
 * even though both lambdas are moved off separately. Expire answers nullopt only when the cancel
 * succeeds. Otherwise the line's own callback delivers the result.
 */
#include "server/routes/ingest.hpp"

#include "server/routes/deadline_wait.hpp"

#include <memory>
#include <utility>

namespace vondrik::routes {

namespace {
using Outcome = std::optional<IngestQueue::Reservation>;
}  // namespace

boost::asio::awaitable<Outcome> reserve_room(IngestQueue& line, std::size_t bytes, ClientKey client,
                                             std::chrono::steady_clock::time_point deadline) {
    // Holds 0 until start stores the line's ticket. Shared because start and expire each keep
    // their own copy of the pointer.
    auto ticket = std::make_shared<std::uint64_t>(0);
    // The line calls back on whichever thread frees room.
    auto start = [&line, bytes, client, ticket](Tell<Outcome> tell) {
        *ticket = line.async_reserve(bytes, client, [tell](IngestQueue::Reservation room) { tell(std::move(room)); });
    };
    // A wait no longer in line was admitted meanwhile: its reservation is on its way.
    auto expire = [line_ptr = &line, ticket](const Tell<Outcome>& tell) -> std::optional<std::chrono::steady_clock::time_point> {
        // cancel_reserve succeeds only while the wait is still queued. Only then is nullopt told,
        // so a result is never told twice.
        if (line_ptr->cancel_reserve(*ticket)) tell(std::nullopt);
        return std::nullopt;
    };
    co_return co_await wait_with_deadline<Outcome>(std::move(start), std::move(expire), deadline);
}

boost::asio::awaitable<std::optional<IngestQueue::CostHold>> wait_for_cost(IngestQueue& line, std::size_t cost,
                                                                          ClientKey client,
                                                                          std::chrono::steady_clock::time_point deadline) {
    using Held = std::optional<IngestQueue::CostHold>;
    // Same shared ticket as in reserve_room, here for the queue's cost wait.
    auto ticket = std::make_shared<std::uint64_t>(0);
    auto start = [&line, cost, client, ticket](Tell<Held> tell) {
        *ticket = line.async_wait_cost(client, cost, [tell](IngestQueue::CostHold held) { tell(std::move(held)); });
    };
    // A wait no longer in line was let in meanwhile: its hold is on its way.
    auto expire = [line_ptr = &line, ticket](const Tell<Held>& tell) -> std::optional<std::chrono::steady_clock::time_point> {
        // A failed cancel means the hold was already granted; its callback tells the result
        // instead.
        if (line_ptr->cancel_cost_wait(*ticket)) tell(std::nullopt);
        return std::nullopt;
    };
    co_return co_await wait_with_deadline<Held>(std::move(start), std::move(expire), deadline);
}

boost::asio::awaitable<std::optional<bool>> take_body_step(BodyLine& line, BodyLine::Room& room, std::size_t bytes,
                                                           std::chrono::steady_clock::time_point deadline) {
    auto ticket = std::make_shared<std::uint64_t>(0);
    // `room` is captured by reference, so the caller's Room must stay alive until this coroutine
    // resumes.
    auto start = [&line, &room, bytes, ticket](Tell<std::optional<bool>> tell) {
        *ticket = line.async_step(room, bytes, [tell](BodyLine::StepOutcome outcome) {
            // A step refused at once is answered as one that waited its whole time.
            if (outcome == BodyLine::StepOutcome::Refused) return tell(std::nullopt);
            // Taken maps to true; any other outcome that is not Refused maps to false, the
            // closed-line answer.
            tell(outcome == BodyLine::StepOutcome::Taken);
        });
    };
    auto expire = [line_ptr = &line, ticket](const Tell<std::optional<bool>>& tell)
        -> std::optional<std::chrono::steady_clock::time_point> {
        // Same as the other two waits: nullopt only when the step is still pending and is
        // withdrawn.
        if (line_ptr->cancel_step(*ticket)) tell(std::nullopt);
        return std::nullopt;
    };
    co_return co_await wait_with_deadline<std::optional<bool>>(std::move(start), std::move(expire), deadline);
}

}  // namespace vondrik::routes
