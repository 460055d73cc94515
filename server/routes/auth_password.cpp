#include "server/auth/request_access.hpp"
#include "server/routes/auth_records.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult auth_change_password(const AppState& state, http::Request& req) {
    auto body = http::read_json_body<ChangePasswordRequest>(req);
    if (!body) co_return std::move(body.error());
    auto user = co_await authenticate(state, req);
    if (!user) co_return refusal(user.error());
    const bool changed = co_await run_blocking(
        state, [&] { return state.auth->change_password(user->id, body->old_password, body->new_password); });
    // A missing user, a wrong old password and a storage failure are not told apart.
    co_return http::Response::empty(changed ? 200 : 400);
}

}  // namespace vondrik::routes
