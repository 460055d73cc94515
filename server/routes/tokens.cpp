// API tokens: long-lived credentials a user makes for scripts, listed in full to their owner.

#include "core/domain/record_json.hpp"
#include "core/log/logger.hpp"
#include "core/util/clock.hpp"
#include "server/auth/request_access.hpp"
#include "server/auth/token.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/log_targets.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <algorithm>

namespace vondrik {

namespace {

// Both fields are optional. Without a name, none is stored; without expires_in_days, expires_at
// stays empty and the token is created with no expiry.
struct CreateTokenRequest {
    std::optional<std::string> name;
    std::optional<std::uint32_t> expires_in_days;
};

// Built for the answer, so its keys come in ascending order.
struct CreatedToken {
    // Empty when no expiry was asked for; otherwise it is the absolute time computed in
    // create_token_handler.
    std::optional<double> expires_at;
    std::optional<std::string> name;
    std::string token;
};

}  // namespace

template <>
struct JsonRecord<CreateTokenRequest> {
    static constexpr std::string_view name = "CreateTokenRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateTokenRequest::name>("name"),
        json_field<&CreateTokenRequest::expires_in_days>("expires_in_days"),
    });
};

template <>
struct JsonRecord<CreatedToken> {
    static constexpr std::string_view name = "CreatedToken";
    static constexpr auto fields = std::to_array({
        json_field<&CreatedToken::expires_at>("expires_at"),
        json_field<&CreatedToken::name>("name"),
        json_field<&CreatedToken::token>("token"),
    });
};

namespace routes {

// Lists all API tokens of the authenticated caller, token text included, as storage returns them.
HandlerResult list_tokens_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto user = authenticate(*state.auth, authorization, req.span);
        if (!user) return refusal(user.error());
        // Sized first, so the room is taken before any token is read.
        auto size = state.storage->size_api_tokens(user->id);
        if (!size) return internal_error(size.error(), "list_tokens_handler", req.span);
        // The room comes from the size of the caller's tokens. If the write budget has none, the
        // reply is retry_later and no token is read.
        room = http::room_to_build(req, sized_records_room(*size).total());
        if (!room) return http::Response::retry_later();
        auto tokens = state.storage->list_api_tokens(user->id);
        if (!tokens) return internal_error(tokens.error(), "list_tokens_handler", req.span);
        return http::json_response(200, *tokens);
    });
}

// Creates a token for the authenticated caller and answers 201 with its text, its name and its
// expiry.
HandlerResult create_token_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto body = http::read_json_body<CreateTokenRequest>(req);
    if (!body) co_return std::move(body.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto user = authenticate(*state.auth, authorization, req.span);
        if (!user) return refusal(user.error());
        // Generation can fail. That case is handled below, before anything is stored.
        auto token = try_generate_token();
        if (!token) {
            // Never a token from a weaker source.
            log::event(log::Level::Error, kRoutesLog, "token generation failed", {{"context", "create_token_handler"}},
                       req.span);
            // A bare 500: nothing is stored and no token text leaves the server.
            return http::Response::empty(500);
        }
        std::optional<double> expires_at;
        if (body->expires_in_days) {
            // The day count becomes a double before multiplying, so even the largest uint32 cannot
            // overflow. For example, 30 days gives 30 times kSecondsPerDay past the auth clock's
            // now.
            expires_at = static_cast<double>(*body->expires_in_days) * kSecondsPerDay + state.auth->now();
        }
        // The token is stored under the caller's id with the optional name and expiry.
        if (auto stored = state.storage->create_api_token(*token, user->id, body->name, expires_at); !stored) {
            return internal_error(stored.error(), "create_token_handler", req.span);
        }
        // The log line names the user but not the token text.
        log::event(log::Level::Info, kRoutesLog, "api token created", {{"user", user->id}}, req.span);
        return http::json_response(201, CreatedToken{expires_at, std::move(body->name), std::move(*token)});
    });
}

// Deletes one of the caller's own tokens, named by its text in the path.
HandlerResult delete_token_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto token = http::path_text(req, "token");
    if (!token) co_return std::move(token.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto user = authenticate(*state.auth, authorization, req.span);
        if (!user) return refusal(user.error());
        // Only the caller's own tokens may go, whatever the caller's role.
        auto owned = state.storage->list_api_tokens(user->id);
        // A failed listing is logged as a warning and answered 404, the same as a token the caller
        // does not own.
        if (!owned) {
            const std::string error = owned.error().display();
            log::event(log::Level::Warn, kRoutesLog, "token listing failed",
                       {{"error", log::display(error)}, {"context", "delete_token_handler"}}, req.span);
            return http::Response::empty(404);
        }
        // A linear scan of the caller's tokens, comparing the full token text.
        const bool mine = std::ranges::any_of(*owned, [&](const ApiToken& t) { return t.token == *token; });
        // Someone else's token and an unknown one both get 404, so the reply does not reveal
        // whether a token exists.
        if (!mine) return http::Response::empty(404);
        // Reached only after ownership is confirmed; a storage failure here goes through
        // internal_error.
        if (auto deleted = state.storage->delete_api_token(*token); !deleted) {
            return internal_error(deleted.error(), "delete_token_handler", req.span);
        }
        return http::Response::empty(200);
    });
}

}  // namespace routes
}  // namespace vondrik
