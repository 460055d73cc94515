/*
 * Answers the caller's own user record as JSON with 200 once authenticate accepts the request,
 * else the refusal its error maps to.
 */
#include "server/auth/request_access.hpp"
#include "server/auth/user_info_json.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

HandlerResult auth_me(const AppState& state, http::Request& req) {
    auto user = co_await authenticate(state, req);
    if (!user) co_return refusal(user.error());
    co_return http::json_response(200, *user);
}

}  // namespace vondrik::routes
