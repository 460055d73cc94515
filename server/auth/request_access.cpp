#include "server/auth/request_access.hpp"

namespace vondrik {

// The checks write the caller from the blocking pool while the request's coroutine waits for them.
AuthorizationHeader authorization_of(http::Request& req) { return {req.headers.get("authorization"), &req.client}; }

http::Response refusal(Denied denied) {
    if (denied == Denied::Unavailable) return http::Response::retry_later();
    return http::Response::empty(status_code(denied));
}

// The check blocks on storage, so it runs on the blocking pool; the request and the state
// outlive the wait because the calling coroutine holds them.

boost::asio::awaitable<Access<UserInfo>> authenticate(const AppState& state, http::Request& req) {
    co_return co_await run_blocking(state,
                                    [&] { return authenticate(*state.auth, authorization_of(req), req.span); });
}

}  // namespace vondrik
