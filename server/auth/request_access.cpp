#include "server/auth/request_access.hpp"

namespace vondrik {

AuthorizationHeader authorization_of(const http::Request& req) { return req.headers.get("authorization"); }

http::Response refusal(Denied denied) { return http::Response::empty(status_code(denied)); }

// The check blocks on storage, so it runs on the blocking pool; the request and the state
// outlive the wait because the calling coroutine holds them.

boost::asio::awaitable<Access<UserInfo>> authenticate(const AppState& state, const http::Request& req) {
    co_return co_await run_blocking(state,
                                    [&] { return authenticate(*state.auth, authorization_of(req), req.span); });
}

}  // namespace vondrik
