#include "server/routes/ingest.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "core/log/logger.hpp"
#include "server/auth/access.hpp"
#include "server/http/extract.hpp"
#include "server/error/internal_error.hpp"
#include "server/routes/handlers.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace vondrik::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vondrik_server::routes";

// What the blocking part of a request found.
struct Refused {
    http::Response response;
};

struct Decoded {
    EnvelopeBatch batch;
    std::size_t bytes = 0;  // in memory
};

// The batch needs more room than the request holds.
struct OverRoom {};

}  // namespace

StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user, EnvelopeBatch& batch) {
    std::unordered_map<std::string_view, std::optional<std::int64_t>> stamps;
    for (auto& envelope : batch) {
        auto [seen, fresh] = stamps.try_emplace(envelope.run_id);
        if (fresh) {
            auto run = storage.get_run(envelope.run_id);
            if (!run) return std::unexpected(std::move(run.error()));
            // A run without owner belongs to nobody, so only an administrator may add to it.
            if (*run && !is_admin(user) && (*run)->owner_id != user.id) return IngestRights::Forbidden;
            if (*run) seen->second = (*run)->stamp;
        }
        envelope.run_stamp = seen->second;
    }
    return IngestRights::Allowed;
}

std::size_t ingest_room(std::size_t body_bytes, std::size_t ratio) { return body_bytes * (1 + ratio); }

asio::awaitable<IngestQueue::Reservation> reserve_room(IngestQueue& queue, std::size_t bytes) {
    const auto executor = co_await asio::this_coro::executor;
    // Named and capturing only pointers: g++ 12 may destroy a closure temporary of a co_await
    // expression twice.
    auto* queue_ptr = &queue;
    auto* executor_ptr = &executor;
    auto initiate = [queue_ptr, bytes, executor_ptr](auto handler) {
        // The queue wants a copyable callback; the handler and the reservation are move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        queue_ptr->async_reserve(bytes, [shared, ex = *executor_ptr](IngestQueue::Reservation room) {
            auto held = std::make_shared<IngestQueue::Reservation>(std::move(room));
            asio::post(ex, [shared, held] { (*shared)(std::move(*held)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(IngestQueue::Reservation)>(
        initiate, asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<void>> admit_ingest_body(const AppState& state, const http::Request&,
                                                         std::optional<std::size_t> body_length) {
    const std::size_t bytes = ingest_room(body_length.value_or(http::kBodyLimit), kLikelyDecodedRatio);
    co_return std::make_shared<IngestQueue::Reservation>(co_await reserve_room(*state.ingest_tx, bytes));
}

namespace {

// Token, decoding within `memory_limit` and the ownership lookups, on the blocking pool.
asio::awaitable<std::variant<Decoded, Refused, OverRoom>> check_batch(const AppState& state, http::Request& req,
                                                                      std::size_t memory_limit) {
    const AuthorizationHeader authorization = req.headers.get("authorization");
    co_return co_await run_blocking(state, [&]() -> std::variant<Decoded, Refused, OverRoom> {
        auto user = authenticate(*state.auth, authorization);
        if (!user) return Refused{http::Response::empty(status_code(user.error()))};
        std::size_t bytes = 0;
        auto batch = decode_envelope_batch(std::string_view(req.body), bytes, memory_limit);
        if (!batch && batch.error().kind == DecodeErrorKind::MemoryLimit) return OverRoom{};
        if (!batch) {
            const std::string diagnostic = batch.error().diagnostic();
            log::event(log::Level::Warn, kTarget, "ingest msgpack decode failed",
                       {{"e", log::display(diagnostic)}, {"bytes", static_cast<std::uint64_t>(req.body.size())}},
                       req.span);
            return Refused{http::Response::empty(400)};
        }
        auto rights = check_ingest_rights(*state.storage, *user, *batch);
        if (!rights) return Refused{internal_error(rights.error(), "ingest_metrics", req.span)};
        if (*rights == IngestRights::Forbidden) return Refused{http::Response::empty(403)};
        // Refused now, while the client can still be told: the writer could only drop it.
        if (auto unstorable = refuse_unstorable_names(*state.storage, *batch)) {
            return Refused{storage_failure_response(*unstorable, "ingest_metrics", req.span)};
        }
        return Decoded{std::move(*batch), bytes};
    });
}

http::Response queue_closed(const http::Request& req) {
    log::event(log::Level::Warn, kTarget, "ingest channel full or writer stopped, dropping batch", {}, req.span);
    return http::Response::empty(503);
}

}  // namespace

HandlerResult ingest_metrics(const AppState& state, http::Request& req) {
    if (auto too_large = http::check_body_limit(req)) co_return std::move(*too_large);
    const std::size_t body_bytes = req.body.size();

    // The room the body gate took before the body was read; a request that came without it
    // takes its room now.
    IngestQueue::Reservation room;
    if (auto admitted = std::static_pointer_cast<IngestQueue::Reservation>(std::move(req.admission))) {
        room = std::move(*admitted);
    } else {
        room = co_await reserve_room(*state.ingest_tx, ingest_room(body_bytes, kLikelyDecodedRatio));
    }
    if (!room) co_return queue_closed(req);

    auto checked = co_await check_batch(state, req, room.bytes() - std::min(room.bytes(), body_bytes));
    if (std::holds_alternative<OverRoom>(checked)) {
        // Given back before waiting again, so requests that each hold some room never wait on
        // one another.
        room.release();
        room = co_await reserve_room(*state.ingest_tx, ingest_room(body_bytes, kMostDecodedRatio));
        if (!room) co_return queue_closed(req);
        checked = co_await check_batch(state, req, room.bytes() - body_bytes);
        if (std::holds_alternative<OverRoom>(checked)) co_return http::Response::empty(413);
    }
    if (auto* refused = std::get_if<Refused>(&checked)) co_return std::move(refused->response);

    // The body is decoded: what the request holds from now on is its batch.
    std::string().swap(req.body);
    auto& decoded = std::get<Decoded>(checked);
    room.resize(decoded.bytes);
    const auto count = static_cast<std::uint64_t>(decoded.batch.size());
    if (!state.ingest_tx->send(std::move(decoded.batch), std::move(room))) co_return queue_closed(req);
    log::event(log::Level::Debug, kTarget, "ingest batch accepted", {{"count", count}}, req.span);
    co_return http::Response::empty(200);
}

}  // namespace vondrik::routes
