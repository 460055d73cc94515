#include "server/routes/ingest.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "core/log/logger.hpp"
#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/http/extract.hpp"
#include "server/error/internal_error.hpp"
#include "server/routes/handlers.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace vondrik::routes {

namespace {

constexpr std::string_view kTarget = "vondrik_server::routes";

// What the body gate hands the handler: who asks, and the room its body holds until decoded.
struct IngestAdmission {
    UserInfo user;
    IngestQueue::Reservation body;
};

// What the blocking part of a request found.
struct Refused {
    http::Response response;
};

struct Decoded {
    EnvelopeBatch batch;
    std::size_t bytes = 0;  // in memory
    IngestQueue::Reservation room;  // counted before decoding
};

std::chrono::steady_clock::time_point wait_deadline(const http::Request& req) {
    return std::chrono::steady_clock::now() + req.room_wait;
}

http::Response queue_closed(const http::Request& req) {
    log::event(log::Level::Warn, kTarget, "ingest channel full or writer stopped, dropping batch", {}, req.span);
    return http::Response::empty(503);
}

// Past its wait in line: the client may come back later.
http::Response waited_too_long(const http::Request& req) {
    log::event(log::Level::Info, kTarget, "ingest request waited too long for room", {}, req.span);
    return http::Response::retry_later();
}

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

boost::asio::awaitable<http::GateResult> admit_ingest_body(const AppState& state, const http::Request& head,
                                                           std::optional<std::size_t> body_length) {
    const auto deadline = wait_deadline(head);
    // A stranger holds nothing: the token is checked before any room is taken, any
    // "100 Continue" sent or any byte of the body read.
    auto user = co_await authenticate(state, head);
    if (!user) co_return http::GateResult{{}, refusal(user.error())};
    auto body = co_await reserve_room(*state.ingest_bodies, body_length.value_or(http::kBodyLimit), user->id, deadline);
    if (!body) co_return http::GateResult{{}, waited_too_long(head)};
    if (!*body) co_return http::GateResult{{}, queue_closed(head)};
    co_return http::GateResult{std::make_shared<IngestAdmission>(IngestAdmission{std::move(*user), std::move(*body)}),
                               std::nullopt};
}

namespace {

http::Response undecodable(const http::Request& req, const DecodeError& error) {
    const std::string diagnostic = error.diagnostic();
    log::event(log::Level::Warn, kTarget, "ingest msgpack decode failed",
               {{"e", log::display(diagnostic)}, {"bytes", static_cast<std::uint64_t>(req.body.size())}}, req.span);
    return http::Response::empty(400);
}

// A client that left cannot learn whether its batch was queued, and may have sent it again:
// it is not queued.
bool client_left(const http::Request& req) {
    if (!req.client_gone || !req.client_gone()) return false;
    log::event(log::Level::Debug, kTarget, "ingest client left, batch not queued", {}, req.span);
    return true;
}

// The batch must wait in line for the room it decodes to, this many bytes.
struct MustWait {
    std::size_t bytes = 0;
};

// Decoding in the `room` counted for it and the ownership lookups, on the blocking pool.
std::variant<Decoded, Refused> decode_and_check(const AppState& state, http::Request& req, const UserInfo& user,
                                                IngestQueue::Reservation room) {
    std::size_t bytes = 0;
    auto batch = decode_envelope_batch(std::string_view(req.body), bytes, room.count());
    if (!batch && batch.error().kind == DecodeErrorKind::MemoryLimit) {
        // The count and the decoder disagree: a fault of ours, not of the batch.
        log::event(log::Level::Error, kTarget, "ingest batch decoded larger than counted",
                   {{"room", static_cast<std::uint64_t>(room.count())}}, req.span);
        return Refused{http::Response::empty(500)};
    }
    if (!batch) return Refused{undecodable(req, batch.error())};
    auto rights = check_ingest_rights(*state.storage, user, *batch);
    if (!rights) return Refused{internal_error(rights.error(), "ingest_metrics", req.span)};
    if (*rights == IngestRights::Forbidden) return Refused{http::Response::empty(403)};
    // Refused now, while the client can still be told: the writer could only drop it.
    if (auto unstorable = refuse_unstorable_names(*state.storage, *batch)) {
        return Refused{storage_failure_response(*unstorable, "ingest_metrics", req.span)};
    }
    return Decoded{std::move(*batch), bytes, std::move(room)};
}

// Counting, the room when it is free at once, decoding and the lookups, in one trip to the
// blocking pool: under load each trip waits for a thread to wake. Only a batch that must wait
// for its room comes back without being decoded.
std::variant<Decoded, Refused, MustWait> count_and_check(const AppState& state, http::Request& req,
                                                         const UserInfo& user) {
    // Exactly the room its batch takes once decoded, found before anything of it is built.
    auto counted = count_envelope_batch(std::string_view(req.body));
    if (!counted) return Refused{undecodable(req, counted.error())};
    if (*counted > state.ingest_tx->max_bytes()) return Refused{http::Response::empty(413)};
    auto room = state.ingest_tx->try_reserve(*counted, user.id);
    if (!room) return MustWait{*counted};
    if (!*room) return Refused{queue_closed(req)};
    auto checked = decode_and_check(state, req, user, std::move(*room));
    if (auto* decoded = std::get_if<Decoded>(&checked)) return std::move(*decoded);
    return std::move(std::get<Refused>(checked));
}

}  // namespace

HandlerResult ingest_metrics(const AppState& state, http::Request& req) {
    if (auto too_large = http::check_body_limit(req)) co_return std::move(*too_large);

    // Who asks, as the body gate found before the body was read; a request that came without
    // the gate is checked now. The body's room is held until the body is decoded.
    std::optional<UserInfo> user;
    IngestQueue::Reservation body_room;
    if (auto admitted = std::static_pointer_cast<IngestAdmission>(std::move(req.admission))) {
        user = std::move(admitted->user);
        body_room = std::move(admitted->body);
    } else {
        auto checked = co_await authenticate(state, req);
        if (!checked) co_return refusal(checked.error());
        user = std::move(*checked);
    }
    if (client_left(req)) co_return http::Response::empty(408);

    auto first = co_await run_blocking(state, [&] { return count_and_check(state, req, *user); });
    if (auto* refused = std::get_if<Refused>(&first)) co_return std::move(refused->response);
    std::optional<Decoded> decoded;
    if (auto* wait = std::get_if<MustWait>(&first)) {
        auto room = co_await reserve_room(*state.ingest_tx, wait->bytes, user->id, wait_deadline(req));
        if (!room) co_return waited_too_long(req);
        if (!*room) co_return queue_closed(req);
        auto checked =
            co_await run_blocking(state, [&] { return decode_and_check(state, req, *user, std::move(*room)); });
        if (auto* refused = std::get_if<Refused>(&checked)) co_return std::move(refused->response);
        decoded.emplace(std::move(std::get<Decoded>(checked)));
    } else {
        decoded.emplace(std::move(std::get<Decoded>(first)));
    }

    // The body is decoded: what the request holds from now on is its batch.
    std::string().swap(req.body);
    body_room.release();
    decoded->room.resize(decoded->bytes);
    if (client_left(req)) co_return http::Response::empty(408);
    const auto count = static_cast<std::uint64_t>(decoded->batch.size());
    if (!state.ingest_tx->send(std::move(decoded->batch), std::move(decoded->room))) co_return queue_closed(req);
    log::event(log::Level::Debug, kTarget, "ingest batch accepted", {{"count", count}}, req.span);
    co_return http::Response::empty(200);
}

}  // namespace vondrik::routes
