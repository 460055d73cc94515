#include "core/log/logger.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/log_targets.hpp"
#include "server/routes/auth_records.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult auth_change_password(const AppState& state, http::Request& req) {
    auto body = http::read_json_body<ChangePasswordRequest>(req);
    if (!body) co_return std::move(body.error());
    auto user = co_await authenticate(state, req);
    if (!user) co_return refusal(user.error());
    auto changed = co_await run_blocking(
        state, [&] { return state.auth->change_password(user->id, body->old_password, body->new_password); });
    if (changed) co_return http::Response::empty(200);
    // A missing user, a wrong old password and any other storage failure answer alike; the log
    // tells an outage apart. A lock another connection held is no fault of the request: it may
    // pass once the lock is free.
    if (const auto& failure = changed.error().storage_error) {
        if (failure->is_busy()) co_return internal_error(*failure, "auth_change_password", req.span);
        const std::string error = failure->display();
        log::event(log::Level::Warn, kRoutesLog, "password change failed",
                   {{"error", log::display(error)}, {"context", "auth_change_password"}}, req.span);
    }
    co_return http::Response::empty(400);
}

}  // namespace vondrik::routes
