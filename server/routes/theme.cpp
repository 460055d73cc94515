// The user's UI theme: an opaque text kept with the account, never parsed.

#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik {

namespace {

// One text field, carried both in update bodies and in read answers through the same JsonRecord.
struct Theme {
    std::string theme;
};

}  // namespace

// The request body of an update and the answer of a read.
template <>
struct JsonRecord<Theme> {
    // The record keeps the name UpdateThemeRequest even when it shapes a read answer.
    static constexpr std::string_view name = "UpdateThemeRequest";
    static constexpr auto fields = std::to_array({json_field<&Theme::theme>("theme")});
};

namespace routes {

// Needs only an authenticated caller. It answers {"theme": ...} with whatever text storage holds
// for that user.
HandlerResult get_my_theme(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto user = authenticate(*state.auth, authorization, req.span);
        if (!user) return refusal(user.error());
        auto theme = state.storage->get_user_theme(user->id);
        if (!theme) return internal_error(theme.error(), "get_my_theme", req.span);
        return http::json_response(200, Theme{std::move(*theme)});
    });
}

// The body is decoded before the caller is authenticated, so a malformed body is refused without
// any check of credentials.
HandlerResult update_my_theme(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto body = http::read_json_body<Theme>(req);
    if (!body) co_return std::move(body.error());

    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto user = authenticate(*state.auth, authorization, req.span);
        if (!user) return refusal(user.error());
        // The text goes to storage exactly as given; a storage failure is answered through
        // internal_error.
        if (auto stored = state.storage->update_user_theme(user->id, body->theme); !stored) {
            return internal_error(stored.error(), "update_my_theme", req.span);
        }
        // Success answers 200 with an empty body, not the stored theme.
        return http::Response::empty(200);
    });
}

}  // namespace routes
}  // namespace vondrik
