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

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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

}  // namespace

StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user,
                                                const EnvelopeBatch& batch) {
    if (is_admin(user)) return IngestRights::Allowed;
    std::unordered_set<std::string_view> seen;
    for (const auto& envelope : batch) {
        if (!seen.insert(envelope.run_id).second) continue;
        auto run = storage.get_run(envelope.run_id);
        if (!run) return std::unexpected(std::move(run.error()));
        // A run without owner belongs to nobody, so only an administrator may add to it.
        if (*run && (*run)->owner_id != user.id) return IngestRights::Forbidden;
    }
    return IngestRights::Allowed;
}

asio::awaitable<bool> send_batch(IngestQueue& queue, EnvelopeBatch& batch, std::size_t bytes) {
    switch (queue.try_send(batch, bytes)) {
        case IngestQueue::TrySendResult::Sent: co_return true;
        case IngestQueue::TrySendResult::Closed: co_return false;
        case IngestQueue::TrySendResult::Full: break;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Named and capturing only pointers: g++ 12 may destroy a closure temporary of a co_await
    // expression twice.
    auto* queue_ptr = &queue;
    auto* batch_ptr = &batch;
    auto* executor_ptr = &executor;
    auto initiate = [queue_ptr, batch_ptr, bytes, executor_ptr](auto handler) {
        // The queue wants a copyable callback; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        queue_ptr->async_send(std::move(*batch_ptr), bytes, [shared, ex = *executor_ptr](bool sent) {
            asio::post(ex, [shared, sent] { (*shared)(sent); });
        });
    };
    const bool sent = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
    co_return sent;
}

HandlerResult ingest_metrics(const AppState& state, http::Request& req) {
    if (auto too_large = http::check_body_limit(req)) co_return std::move(*too_large);
    const AuthorizationHeader authorization = req.headers.get("authorization");

    // Token, decoding and the ownership lookups in one trip to the blocking pool.
    auto checked = co_await run_blocking(state, [&]() -> std::variant<Decoded, Refused> {
        auto user = authenticate(*state.auth, authorization);
        if (!user) return Refused{http::Response::empty(status_code(user.error()))};
        std::size_t bytes = 0;
        auto batch = decode_envelope_batch(std::string_view(req.body), bytes);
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
    if (auto* refused = std::get_if<Refused>(&checked)) co_return std::move(refused->response);

    // The body is decoded; a request that waits for room in the queue need not keep it.
    std::string().swap(req.body);
    auto& decoded = std::get<Decoded>(checked);
    const auto count = static_cast<std::uint64_t>(decoded.batch.size());
    const bool queued = co_await send_batch(*state.ingest_tx, decoded.batch, decoded.bytes);
    if (!queued) {
        log::event(log::Level::Warn, kTarget, "ingest channel full or writer stopped, dropping batch", {}, req.span);
        co_return http::Response::empty(503);
    }
    log::event(log::Level::Debug, kTarget, "ingest batch accepted", {{"count", count}}, req.span);
    co_return http::Response::empty(200);
}

}  // namespace vondrik::routes
