/*
 * Handles a login: decodes a LoginRequest body, runs the credential check on the blocking pool,
 * and answers 200 with the token and user record, or an empty 401. A body that fails to decode
 * returns the reader's own rejection before any check runs.
 */
#include "core/log/logger.hpp"
#include "server/auth/auth_state.hpp"
#include "server/log_targets.hpp"
#include "server/routes/auth_records.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult auth_login(const AppState& state, http::Request& req) {
    auto body = http::read_json_body<LoginRequest>(req);
    if (!body) co_return std::move(body.error());
    // The lambda captures by reference; body and state stay alive in the coroutine frame until
    // run_blocking resumes.
    auto outcome = co_await run_blocking(state, [&] { return state.auth->login(body->username, body->password); });
    // An unknown name, a wrong password and a storage failure answer alike; only the log tells
    // an outage apart.
    if (!outcome) {
        // A present storage_error marks an outage and is logged at Error with its text; any other
        // failure is logged only at Warn.
        if (const auto& failure = outcome.error().storage_error) {
            const std::string error = failure->display();
            log::event(log::Level::Error, kRoutesLog, "login failed",
                       {{"username", body->username}, {"error", log::display(error)}}, req.span);
        } else {
            log::event(log::Level::Warn, kRoutesLog, "login failed", {{"username", body->username}}, req.span);
        }
        co_return http::Response::empty(401);
    }
    log::event(log::Level::Info, kRoutesLog, "login succeeded", {{"username", body->username}}, req.span);
    co_return http::json_response(200, login_response(*outcome));
}

}  // namespace vondrik::routes
