/*
 * Creates a user from a LoginRequest body on the blocking pool and answers 200 with the same
 * token-and-user record a login gives.
 */
#include "core/log/logger.hpp"
#include "server/auth/auth_state.hpp"
#include "server/error/internal_error.hpp"
#include "server/log_targets.hpp"
#include "server/routes/auth_records.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult auth_register(const AppState& state, http::Request& req) {
    // An undecodable body returns its rejection before anything is stored.
    auto body = http::read_json_body<LoginRequest>(req);
    if (!body) co_return std::move(body.error());
    auto outcome =
        co_await run_blocking(state, [&] { return state.auth->register_user(body->username, body->password); });
    if (!outcome) {
        // A lock another connection held is no fault of the request: the same name may pass
        // once it is free.
        if (outcome.error().is_busy()) co_return internal_error(outcome.error(), "auth_register", req.span);
        // Other failures answer 400 with the error's display text in the body, so the client sees
        // the reason, and are logged only at Debug.
        const std::string error = outcome.error().display();
        log::event(log::Level::Debug, kRoutesLog, "user register failed",
                   {{"username", body->username}, {"error", error}}, req.span);
        co_return http::json_response(400, JsonValue{{"error", error}});
    }
    log::event(log::Level::Info, kRoutesLog, "user registered", {{"username", body->username}}, req.span);
    co_return http::json_response(200, login_response(*outcome));
}

}  // namespace vondrik::routes
