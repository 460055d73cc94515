#include "server/routes/ingest.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "core/log/logger.hpp"
#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/http/extract.hpp"
#include "server/error/internal_error.hpp"
#include "server/log_targets.hpp"
#include "server/routes/body_gate.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/deleted_runs.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vondrik::routes {

namespace {

// What the blocking part of a request found.
struct Refused {
    http::Response response;
};

struct Decoded {
    EnvelopeBatch batch;
    std::size_t bytes = 0;  // in memory
    IngestQueue::Reservation room;  // counted before decoding
    bool checked = false;  // its rights and what storage takes of it
    bool space_unsure = false;  // a quick look at the disk could not tell whether it has room
    std::size_t series = 0;  // what it costs the writer, where storage counts series (batch_series)
};

std::chrono::steady_clock::time_point wait_deadline(const http::Request& req) {
    return std::chrono::steady_clock::now() + req.room_wait;
}

bool past(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

http::Response queue_closed(const log::Span* span) {
    log::event(log::Level::Warn, kRoutesLog, "ingest channel full or writer stopped, dropping batch", {}, span);
    return http::Response::empty(503);
}

// Storage has not taken the writer's batch for a while (a lock, a full disk): the client keeps
// its batch rather than have it acknowledged and perhaps never stored.
bool writer_held(const AppState& state, const log::Span* span) {
    if (!state.ingest_tx->consumer_held_for(state.ingest_held_limit)) return false;
    log::event(log::Level::Info, kRoutesLog, "ingest refused: storage holds the writer", {}, span);
    return true;
}

// Past its wait in line: the client may come back later.
http::Response waited_too_long(const log::Span* span) {
    log::event(log::Level::Info, kRoutesLog, "ingest request waited too long for room", {}, span);
    return http::Response::retry_later();
}

// The series the acknowledged batches not yet stored write, the caller's or everyone's, left no
// room for the batch within its wait: the client keeps it and comes back once the writer caught up.
http::Response backlog_full(IngestQueue::Offer refused, const log::Span* span) {
    log::event(log::Level::Info, kRoutesLog,
               refused == IngestQueue::Offer::OverShare ? "ingest refused: the caller's batches not yet stored write too many series"
                                                        : "ingest refused: the batches not yet stored write too many series",
               {}, span);
    return http::Response::retry_later();
}

// A batch writing more series than the storage takes in one batch.
http::Response too_many_series(const Storage& storage, const log::Span* span) {
    const std::size_t bound = storage.max_batch_series();
    log::event(log::Level::Info, kRoutesLog, "ingest batch refused: too many series",
               {{"limit", static_cast<std::uint64_t>(bound)}}, span);
    return http::Response::json(413, "{\"error\":\"a batch may write at most " + std::to_string(bound) +
                                         " distinct series on this storage: split the batch\"}");
}

// The disk has no room now for what the batch would write (on the file store, each series file
// it grows copied whole): refused before it is acknowledged, so that what is acknowledged can be
// stored, naming the space; the client sends it again once space is freed.
http::Response no_space(const SpaceCheck& check, const log::Span* span) {
    log::event(log::Level::Warn, kRoutesLog, "ingest refused: no space on the disk for the batch",
               {{"needed", check.needed}, {"available", check.available}}, span);
    return http::Response::json(507, "{\"error\":\"not enough free space on the server's disk to store this batch: it needs about " +
                                         std::to_string(check.needed) + " bytes, " + std::to_string(check.available) +
                                         " are free for it; send it again once space is freed\"}");
}


// What the body gate hands the server and then the handler: who asks, and the room its body
// holds until decoded, taken step by step as the server reads the body. A body that came whole
// with its head holds its room at once, and its caller is checked with its decoding.
// Every wait of a request, from its head to its answer, ends by one deadline.
struct IngestAdmission final : http::BodyRoom {
    IngestAdmission(UserInfo u, std::optional<std::uint64_t> seen, std::shared_ptr<BodyLine> l, std::size_t length,
                    std::chrono::milliseconds wait)
        : user(std::move(u)), access_seen(seen), line(std::move(l)), body(line->open(ClientKey::user(user->id), length)),
          room_wait(wait), deadline(std::chrono::steady_clock::now() + wait) {}
    IngestAdmission(std::shared_ptr<BodyLine> l, BodyLine::Room in_hand, std::chrono::milliseconds wait)
        : line(std::move(l)), body(std::move(in_hand)), room_wait(wait), deadline(std::chrono::steady_clock::now() + wait) {}

    bool try_take(std::size_t bytes) override { return line->try_step(body, bytes); }
    boost::asio::awaitable<std::optional<http::Response>> take(std::size_t bytes) override {
        // A body under way waits a few seconds at most, then gives its room back.
        const bool later = line->begun(body);
        const auto step_deadline = std::chrono::steady_clock::now() + step_wait(*line, body, room_wait);
        const auto taken = co_await take_body_step(*line, body, bytes, std::min(step_deadline, deadline));
        if (!taken) co_return later && !past(deadline) ? body_cut_short() : waited_too_long(nullptr);
        if (!*taken) co_return queue_closed(nullptr);
        co_return std::nullopt;
    }
    bool stalled(std::size_t filled, std::chrono::steady_clock::duration limit) const override {
        return line->stalled(body, filled, limit);
    }
    void complete() override { line->finish(body); }

    std::optional<UserInfo> user;  // none yet for a body in hand
    // The storage's access count before `user` was checked.
    std::optional<std::uint64_t> access_seen;
    std::shared_ptr<BodyLine> line;
    BodyLine::Room body;  // goes before its line
    std::chrono::milliseconds room_wait;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user, EnvelopeBatch& batch,
                                                std::string* reserved_id, const AccessMemo* memo) {
    const RunWriter writer{user.id, is_admin(user)};
    std::unordered_map<std::string_view, std::optional<std::int64_t>> stamps;
    for (auto& envelope : batch) {
        auto [seen, fresh] = stamps.try_emplace(envelope.run_id);
        if (fresh) {
            const auto count = memo ? memo->before_lookup() : std::nullopt;
            auto run = storage.get_run(envelope.run_id);
            if (!run) return std::unexpected(std::move(run.error()));
            // A run without owner belongs to nobody, so only an administrator may add to it.
            if (*run && !writer.may_write((*run)->owner_id)) return IngestRights::Forbidden;
            if (*run) {
                seen->second = (*run)->stamp;
                if (memo) memo->remember_run(envelope.run_id, RememberedRun{(*run)->owner_id, (*run)->stamp}, count);
            } else {
                // Only an id without run can be held by a deletion.
                auto reserved = storage.id_reserved(envelope.run_id);
                if (!reserved) return std::unexpected(std::move(reserved.error()));
                if (*reserved) {
                    if (reserved_id) *reserved_id = envelope.run_id;
                    return IngestRights::Reserved;
                }
            }
        }
        envelope.run_stamp = seen->second;
        // No run is a finding too: a run someone else creates under the id before the write
        // must not get these rows.
        if (!seen->second) envelope.checked_without_run = writer;
    }
    return IngestRights::Allowed;
}

bool remembered_ingest_rights(const AccessMemo& memo, const UserInfo& user, EnvelopeBatch& batch) {
    const RunWriter writer{user.id, is_admin(user)};
    std::unordered_map<std::string_view, std::int64_t> stamps;
    for (const auto& envelope : batch) {
        auto [seen, fresh] = stamps.try_emplace(envelope.run_id);
        if (!fresh) continue;
        auto run = memo.run(envelope.run_id);
        if (!run || !writer.may_write(run->owner_id)) return false;
        seen->second = run->stamp;
    }
    for (auto& envelope : batch) envelope.run_stamp = stamps.find(envelope.run_id)->second;
    return true;
}

boost::asio::awaitable<http::GateResult> admit_ingest_body(const AppState& state, http::Request& head,
                                                           std::optional<std::size_t> body_length) {
    // A stranger holds nothing: the token is checked before any room is taken, any
    // "100 Continue" sent or any byte of the body read. The body takes its room as it arrives.
    // A body already here, when there is room for it at once, is held by nobody until its caller
    // is checked, in the same trip to the blocking pool as its decoding: every trip waits for a
    // thread to wake under load.
    if (head.body_in_hand && body_length) {
        BodyLine::Room in_hand = state.ingest_bodies->open(ClientKey{}, *body_length);
        if (state.ingest_bodies->try_step(in_hand, *body_length)) {
            state.ingest_bodies->finish(in_hand);
            co_return http::GateResult{
                std::make_shared<IngestAdmission>(state.ingest_bodies, std::move(in_hand), head.room_wait), std::nullopt,
                nullptr};
        }
    }
    const auto seen = state.storage->access_generation();
    auto user = co_await authenticate(state, head);
    if (!user) co_return http::GateResult{{}, refusal(user.error()), {}};
    auto admission = std::make_shared<IngestAdmission>(std::move(*user), seen, state.ingest_bodies,
                                                       body_length.value_or(http::kBodyLimit), head.room_wait);
    co_return http::GateResult{admission, std::nullopt, admission};
}

namespace {

http::Response undecodable(const http::Request& req, const DecodeError& error) {
    const std::string diagnostic = error.diagnostic();
    log::event(log::Level::Warn, kRoutesLog, "ingest msgpack decode failed",
               {{"e", log::display(diagnostic)}, {"bytes", static_cast<std::uint64_t>(req.body.size())}}, req.span);
    return http::Response::empty(400);
}

// A client that left cannot learn whether its batch was queued, and may have sent it again:
// it is not queued.
bool client_left(const http::Request& req) {
    if (!req.client_gone || !req.client_gone()) return false;
    log::event(log::Level::Debug, kRoutesLog, "ingest client left, batch not queued", {}, req.span);
    return true;
}

// The batch must wait in line for the room it decodes to, this many bytes.
struct MustWait {
    std::size_t bytes = 0;
};

// Decoding in the `room` counted for it.
std::variant<Decoded, Refused> decode_batch(const http::Request& req, IngestQueue::Reservation room) {
    std::size_t bytes = 0;
    auto batch = decode_envelope_batch(std::string_view(req.body), bytes, room.count());
    if (!batch && batch.error().kind == DecodeErrorKind::MemoryLimit) {
        // The count and the decoder disagree: a fault of ours, not of the batch.
        log::event(log::Level::Error, kRoutesLog, "ingest batch decoded larger than counted",
                   {{"room", static_cast<std::uint64_t>(room.count())}}, req.span);
        return Refused{http::Response::empty(500)};
    }
    if (!batch) return Refused{undecodable(req, batch.error())};
    return Decoded{std::move(*batch), bytes, std::move(room)};
}

// A batch the disk has no room for, refused; with `quick`, one whose room could not be told
// without a read is marked so. Storage is read only without `quick`, and only when a quick look
// cannot tell.
// Beside the batch, the batches acknowledged and not yet stored need their room: counted by
// their decoded size, more than they add on disk.
std::optional<Refused> refuse_without_space(const AppState& state, const http::Request& req, Decoded& decoded,
                                            bool quick) {
    const auto growth = batch_growth(decoded.batch);
    auto space = state.storage->check_space(growth, state.ingest_tx->bytes(), true);
    if (!quick && space && space->fit == SpaceCheck::Fit::Unsure)
        space = state.storage->check_space(growth, state.ingest_tx->bytes(), false);
    if (!space) return Refused{storage_read_failure(space.error(), "ingest_metrics", req.span)};
    decoded.space_unsure = space->fit == SpaceCheck::Fit::Unsure;
    if (space->fit == SpaceCheck::Fit::Short) return Refused{no_space(*space, req.span)};
    return std::nullopt;
}

// What storage could only drop, or cannot take now, refused while the client can still be told;
// counts the series the batch writes. With `quick`, no storage is read (see refuse_without_space).
std::optional<Refused> refuse_unstorable(const AppState& state, const http::Request& req, Decoded& decoded,
                                         bool quick) {
    if (auto unstorable = refuse_unstorable_names(*state.storage, decoded.batch)) {
        return Refused{storage_failure_response(*unstorable, "ingest_metrics", req.span)};
    }
    decoded.series = batch_series(*state.storage, decoded.batch);
    // Refused whole, before anything of it is stored: the client can split it.
    if (decoded.series > state.storage->max_batch_series()) return Refused{too_many_series(*state.storage, req.span)};
    return refuse_without_space(state, req, decoded, quick);
}

// The rights looked up in storage, on the blocking pool; the runs found are remembered for the
// caller's next batches.
std::variant<Decoded, Refused> check_decoded(const AppState& state, const http::Request& req, const UserInfo& user,
                                             Decoded decoded) {
    std::string reserved_id;
    auto rights = check_ingest_rights(*state.storage, user, decoded.batch, &reserved_id, &state.auth->memo());
    if (!rights) return Refused{internal_error(rights.error(), "ingest_metrics", req.span)};
    if (*rights == IngestRights::Forbidden) return Refused{http::Response::empty(403)};
    // Not acknowledged: the client keeps the batch until the deletion is done, which the
    // background finishes if nobody does (one cut off by a failure).
    if (*rights == IngestRights::Reserved) return Refused{id_being_deleted(state, reserved_id, true, req.span)};
    if (auto refused = refuse_unstorable(state, req, decoded, false)) return std::move(*refused);
    decoded.checked = true;
    return decoded;
}

std::variant<Decoded, Refused> decode_and_check(const AppState& state, const http::Request& req, const UserInfo& user,
                                                IngestQueue::Reservation room) {
    auto decoded = decode_batch(req, std::move(room));
    if (auto* batch = std::get_if<Decoded>(&decoded)) return check_decoded(state, req, user, std::move(*batch));
    return decoded;
}

using FirstSteps = std::variant<Decoded, Refused, MustWait>;

FirstSteps first_steps(std::variant<Decoded, Refused> done) {
    if (auto* decoded = std::get_if<Decoded>(&done)) return std::move(*decoded);
    return std::move(std::get<Refused>(done));
}

// Counting, the room when it is free at once, and decoding. Only a batch that must wait for its
// room comes back without being decoded.
FirstSteps count_and_decode(const AppState& state, const http::Request& req, const UserInfo& user) {
    // Exactly the room its batch takes once decoded, found before anything of it is built.
    auto counted = count_envelope_batch(std::string_view(req.body));
    if (!counted) return Refused{undecodable(req, counted.error())};
    if (*counted > state.ingest_tx->max_bytes()) return Refused{http::Response::empty(413)};
    auto room = state.ingest_tx->try_reserve(*counted, ClientKey::user(user.id));
    if (!room) return MustWait{*counted};
    if (!*room) return Refused{queue_closed(req.span)};
    return first_steps(decode_batch(req, std::move(*room)));
}

// The first steps and the lookups in one trip to the blocking pool: under load each trip waits
// for a thread to wake.
FirstSteps count_and_check(const AppState& state, const http::Request& req, const UserInfo& user) {
    auto first = count_and_decode(state, req, user);
    auto* decoded = std::get_if<Decoded>(&first);
    if (decoded) return first_steps(check_decoded(state, req, user, std::move(*decoded)));
    return first;
}

// A body this small decodes in well under a tenth of a millisecond (bench_ingest_decode: about
// 90-180 MB/s), about what a trip to the blocking pool costs under load. Larger ones are decoded
// there, off the I/O threads.
constexpr std::size_t kDecodedHereLimit = 8 * 1024;

// The first steps here, on the request's I/O thread, when they need no storage: a small body
// whose caller and runs were found a moment ago (AccessMemo). None when the caller was not; a
// batch whose runs were not, or whose caller must be looked up again (`stale`), comes back
// decoded but not checked.
std::optional<FirstSteps> first_steps_here(const AppState& state, http::Request& req, std::optional<UserInfo>& user,
                                           bool stale) {
    if (req.body.size() > kDecodedHereLimit) return std::nullopt;
    if (!user) user = remembered_caller(*state.auth, authorization_of(req));
    if (!user) return std::nullopt;
    auto first = count_and_decode(state, req, *user);
    auto* decoded = std::get_if<Decoded>(&first);
    if (!decoded || stale || !remembered_ingest_rights(state.auth->memo(), *user, decoded->batch)) return first;
    if (auto refused = refuse_unstorable(state, req, *decoded, true)) return std::move(*refused);
    // The disk's room is told on the blocking pool, with the rest.
    decoded->checked = !decoded->space_unsure;
    return first;
}

// The caller and its rights looked up again, for a batch that waited after its first check:
// a token revoked or a run taken over meanwhile gets the answer it would have got without the
// wait, and nothing is queued. The batch's runs take their stamps anew.
std::optional<Refused> check_again(const AppState& state, http::Request& req, UserInfo& user, EnvelopeBatch& batch) {
    auto checked = vondrik::authenticate(*state.auth, authorization_of(req), req.span);
    if (!checked) return Refused{refusal(checked.error())};
    user = std::move(*checked);
    std::string reserved_id;
    auto rights = check_ingest_rights(*state.storage, user, batch, &reserved_id, &state.auth->memo());
    if (!rights) return Refused{internal_error(rights.error(), "ingest_metrics", req.span)};
    if (*rights == IngestRights::Forbidden) return Refused{http::Response::empty(403)};
    if (*rights == IngestRights::Reserved) return Refused{id_being_deleted(state, reserved_id, true, req.span)};
    return std::nullopt;
}

}  // namespace

HandlerResult ingest_metrics(const AppState& state, http::Request& req) {
    if (auto too_large = http::check_body_limit(req)) co_return std::move(*too_large);

    // Who asks, as the body gate found before the body was read; a request that came without
    // the gate, or whole with its head, is checked now. The body's room is held until the body
    // is decoded. Every wait ends by the deadline its head set.
    std::optional<UserInfo> user;
    BodyLine::Room body_room;
    std::optional<std::uint64_t> access_seen;
    auto deadline = wait_deadline(req);
    if (auto admitted = std::static_pointer_cast<IngestAdmission>(std::move(req.admission))) {
        user = std::move(admitted->user);
        access_seen = admitted->access_seen;
        deadline = admitted->deadline;
        body_room = std::move(admitted->body);
    }
    // What was found of the caller and its rights before a wait holds after it while the access
    // count has not moved (without a count, never): otherwise they are looked up again, the count
    // taken anew first. A caller checked before its body was read has waited for it since.
    bool waited = user.has_value();
    if (!user) access_seen = state.storage->access_generation();
    auto moved = [&] {
        const auto now = state.storage->access_generation();
        if (now ? now == access_seen : !waited) return false;
        access_seen = now;
        waited = false;
        return true;
    };
    // The caller is looked up again, on the blocking pool, before its rights are.
    bool stale = user && moved();
    auto refresh = [&]() -> std::optional<Refused> {
        if (!std::exchange(stale, false)) return std::nullopt;
        auto checked = vondrik::authenticate(*state.auth, authorization_of(req), req.span);
        if (!checked) return Refused{refusal(checked.error())};
        user = std::move(*checked);
        return std::nullopt;
    };
    if (client_left(req)) co_return http::Response::empty(408);
    if (writer_held(state, req.span)) co_return http::Response::retry_later();

    std::optional<FirstSteps> first = first_steps_here(state, req, user, stale);
    if (!first) {
        first = co_await run_blocking(state, [&]() -> FirstSteps {
            if (auto refused = refresh()) return std::move(*refused);
            if (!user) {
                auto checked = vondrik::authenticate(*state.auth, authorization_of(req), req.span);
                if (!checked) return Refused{refusal(checked.error())};
                user = std::move(*checked);
            }
            return count_and_check(state, req, *user);
        });
    }
    if (auto* unchecked = std::get_if<Decoded>(&*first); unchecked && !unchecked->checked) {
        first = co_await run_blocking(state, [&]() -> FirstSteps {
            if (auto refused = refresh()) return std::move(*refused);
            return first_steps(check_decoded(state, req, *user, std::move(*unchecked)));
        });
    }
    if (auto* refused = std::get_if<Refused>(&*first)) co_return std::move(refused->response);
    std::optional<Decoded> decoded;
    if (auto* wait = std::get_if<MustWait>(&*first)) {
        auto room = co_await reserve_room(*state.ingest_tx, wait->bytes, ClientKey::user(user->id), deadline);
        if (!room) co_return waited_too_long(req.span);
        if (!*room) co_return queue_closed(req.span);
        waited = true;
        stale = moved() || stale;
        auto checked = co_await run_blocking(state, [&]() -> std::variant<Decoded, Refused> {
            if (auto refused = refresh()) return std::move(*refused);
            return decode_and_check(state, req, *user, std::move(*room));
        });
        if (auto* refused = std::get_if<Refused>(&checked)) co_return std::move(refused->response);
        decoded.emplace(std::move(std::get<Decoded>(checked)));
    } else {
        decoded.emplace(std::move(std::get<Decoded>(*first)));
    }

    // The body is decoded: what the request holds from now on is its batch.
    std::string().swap(req.body);
    body_room.release();
    // Counted exactly: the room taken is what the batch holds.
    assert(decoded->bytes == decoded->room.count());
    auto again = [&] { return check_again(state, req, *user, decoded->batch); };
    if (moved()) {
        if (auto refused = co_await run_blocking(state, again)) co_return std::move(refused->response);
    }
    if (client_left(req)) co_return http::Response::empty(408);
    const auto count = static_cast<std::uint64_t>(decoded->batch.size());
    if (writer_held(state, req.span)) co_return http::Response::retry_later();
    if (past(deadline)) co_return waited_too_long(req.span);
    // The series it writes are counted against the caller and the whole backlog as it is queued,
    // so that what is acknowledged can be stored in seconds, a shutdown's included. Past either,
    // it waits in line for the writer to store enough, until its deadline, and is asked about
    // again as before it was first offered; the series are then held for it.
    const auto queued = state.ingest_tx->offer(std::move(decoded->batch), std::move(decoded->room), decoded->series);
    if (queued == IngestQueue::Offer::Closed) co_return queue_closed(req.span);
    if (queued != IngestQueue::Offer::Queued) {
        auto held = co_await wait_for_cost(*state.ingest_tx, decoded->series, decoded->room.client(), deadline);
        if (!held) co_return backlog_full(queued, req.span);
        if (!*held) co_return queue_closed(req.span);
        waited = true;
        if (moved()) {
            if (auto refused = co_await run_blocking(state, again)) co_return std::move(refused->response);
        }
        // The disk may have filled meanwhile.
        auto no_room = refuse_without_space(state, req, *decoded, true);
        if (!no_room && decoded->space_unsure) {
            no_room = co_await run_blocking(state, [&] { return refuse_without_space(state, req, *decoded, false); });
        }
        if (no_room) co_return std::move(no_room->response);
        if (client_left(req)) co_return http::Response::empty(408);
        if (writer_held(state, req.span)) co_return http::Response::retry_later();
        if (past(deadline)) co_return waited_too_long(req.span);
        if (state.ingest_tx->offer(std::move(decoded->batch), std::move(decoded->room), std::move(*held)) !=
            IngestQueue::Offer::Queued)
            co_return queue_closed(req.span);
    }
    log::event(log::Level::Debug, kRoutesLog, "ingest batch accepted", {{"count", count}}, req.span);
    co_return http::Response::empty(200);
}

}  // namespace vondrik::routes
