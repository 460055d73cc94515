// Share links: create one for a run, report or explore; list, revoke and re-time them.

#include "core/domain/record_json.hpp"
#include "core/log/logger.hpp"
#include "core/util/clock.hpp"
#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/auth/token.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/log_targets.hpp"
#include "server/routes/blocking_handler.hpp"
#include "server/routes/collab_records.hpp"
#include "server/routes/counted_list.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/page_query.hpp"

namespace vondrik::routes {

namespace {

std::optional<double> expiry(const AuthState& auth, std::optional<std::uint32_t> days) {
    if (!days) return std::nullopt;
    return auth.now() + static_cast<double>(*days) * kSecondsPerDay;
}

// Who may share what: a run needs the right to write it, a report or explore its ownership, any
// other type an administrator. Gives the refusal's status, or nothing when the caller may.
std::optional<Denied> refuse_share(const AppState& state, AuthorizationHeader authorization, const ShareRequest& body,
                                   const log::Span* span) {
    if (body.resource_type == "run") {
        auto run = require_run_write(*state.auth, authorization, body.resource_id, span);
        return run ? std::nullopt : std::optional(run.error());
    }
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return user.error();
    if (is_admin(*user) || owns_shared_resource(*state.storage, *user, body.resource_type, body.resource_id,
                                                 "create_share", span)) {
        return std::nullopt;
    }
    return Denied::Forbidden;
}

http::Response create_share_blocking(const AppState& state, AuthorizationHeader authorization, const ShareRequest& body,
                                     const log::Span* span) {
    if (auto denied = refuse_share(state, authorization, body, span)) return refusal(*denied);
    auto drawn = try_new_share_token();
    if (!drawn) {
        // Never a link from a weaker source.
        log::event(log::Level::Error, kRoutesLog, "token generation failed", {{"context", "create_share"}}, span);
        return http::Response::empty(500);
    }
    std::string token = std::move(*drawn);
    // A duplicate token fails the insert; with 128 random bits it is not worth a retry.
    if (auto done = state.storage->create_share(token, body.resource_type, body.resource_id,
                                                expiry(*state.auth, body.expires_in_days));
        !done) {
        const std::string e = done.error().diagnostic();
        log::event(log::Level::Error, kRoutesLog, "create_share failed",
                   {{"e", log::display(e)},
                    {"resource_type", log::display(body.resource_type)},
                    {"resource_id", log::display(body.resource_id)}},
                   span);
        return storage_error_answer(done.error());
    }
    log::event(log::Level::Info, kRoutesLog, "share token created",
               {{"resource_type", log::display(body.resource_type)}, {"resource_id", log::display(body.resource_id)}},
               span);
    std::string url = "/share?token=" + token;
    return http::json_response(201, ShareResponse{std::move(token), std::move(url)});
}

// Every stored share is judged, not only a first page of them; then the visible ones are paged
// here (a negative offset skips all, a negative limit none). Counted first, so the room for them
// is taken before any is read.
http::Response list_shares_blocking(const AppState& state, AuthorizationHeader authorization, const PageQuery& q,
                                    const http::Request& req, std::optional<http::WriteBudget::Hold>& room) {
    const log::Span* span = req.span;
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    auto count = state.storage->count_shares();
    if (!count) return internal_error(count.error(), "list_shares_handler", span);
    const auto counted = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
    room = http::room_to_build(req, listed_records_room(ListedRecords::Shares, counted).total());
    if (!room) return http::Response::retry_later();
    auto shares = state.storage->list_shares(kNoLimit, std::nullopt);
    if (!shares) return internal_error(shares.error(), "list_shares_handler", span);
    std::vector<ShareInfo> visible = std::move(*shares);
    if (!is_admin(*user)) {
        std::erase_if(visible, [&](const ShareInfo& share) {
            return !owns_shared_resource(*state.storage, *user, share.resource_type, share.resource_id,
                                         "list_shares_handler", span);
        });
    }
    const auto page = page_of(visible, q);
    const std::vector<ShareInfo> shown(page.begin(), page.end());
    return counted_list(shown, static_cast<std::int64_t>(visible.size()));
}

http::Response delete_share_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& token,
                                     const log::Span* span) {
    if (auto user = require_share_write(*state.auth, authorization, token, span); !user) return refusal(user.error());
    if (auto done = state.storage->delete_share(token); !done) {
        return internal_error(done.error(), "delete_share_handler", span);
    }
    return http::Response::empty(200);
}

// The share's expiry does not matter here: an expired link can be revived.
http::Response update_share_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& token,
                                     const UpdateShareRequest& body, const log::Span* span) {
    if (auto user = require_share_write(*state.auth, authorization, token, span); !user) return refusal(user.error());
    if (auto done = state.storage->update_share_expiry(token, expiry(*state.auth, body.expires_in_days)); !done) {
        return internal_error(done.error(), "update_share_handler", span);
    }
    return http::Response::empty(200);
}

}  // namespace

HandlerResult create_share(const AppState& state, http::Request& req) {
    return on_body<ShareRequest>(state, req, create_share_blocking);
}

HandlerResult list_shares_handler(const AppState& state, http::Request& req) {
    auto query = read_page_query(req);
    if (!query) co_return std::move(query.error());
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state,
                                    [&] { return list_shares_blocking(state, authorization, *query, req, room); });
}

HandlerResult delete_share_handler(const AppState& state, http::Request& req) {
    return on_path(state, req, "token", delete_share_blocking);
}

HandlerResult update_share_handler(const AppState& state, http::Request& req) {
    return on_path_and_body<UpdateShareRequest>(state, req, "token", update_share_blocking);
}

}  // namespace vondrik::routes
