#include "server/auth/request_access.hpp"

namespace vondrik {

AuthorizationHeader authorization_of(const http::Request& req) { return req.headers.get("authorization"); }

http::Response refusal(Denied denied) { return http::Response::empty(status_code(denied)); }

// Each check blocks on storage, so it runs on the blocking pool; the request and the state
// outlive the wait because the calling coroutine holds them.

boost::asio::awaitable<Access<UserInfo>> authenticate(const AppState& state, const http::Request& req) {
    co_return co_await run_blocking(state,
                                    [&] { return authenticate(*state.auth, authorization_of(req), req.span); });
}

boost::asio::awaitable<Access<UserInfo>> require_admin(const AppState& state, const http::Request& req) {
    co_return co_await run_blocking(state,
                                    [&] { return require_admin(*state.auth, authorization_of(req), req.span); });
}

boost::asio::awaitable<Access<RunMeta>> require_run_read(const AppState& state, const http::Request& req,
                                                         std::string run_id,
                                                         std::optional<std::string> share_token) {
    co_return co_await run_blocking(
        state, [&] { return require_run_read(*state.auth, authorization_of(req), run_id, share_token, req.span); });
}

boost::asio::awaitable<Access<RunMeta>> require_run_write(const AppState& state, const http::Request& req,
                                                          std::string run_id) {
    co_return co_await run_blocking(state,
                                    [&] { return require_run_write(*state.auth, authorization_of(req), run_id, req.span); });
}

boost::asio::awaitable<Access<UserInfo>> require_project_write(const AppState& state, const http::Request& req,
                                                               std::string project) {
    co_return co_await run_blocking(
        state, [&] { return require_project_write(*state.auth, authorization_of(req), project); });
}

boost::asio::awaitable<Access<UserInfo>> require_explore_write(const AppState& state, const http::Request& req,
                                                               std::string explore_id) {
    co_return co_await run_blocking(
        state, [&] { return require_explore_write(*state.auth, authorization_of(req), explore_id, req.span); });
}

boost::asio::awaitable<Access<UserInfo>> require_share_write(const AppState& state, const http::Request& req,
                                                             std::string share_token) {
    co_return co_await run_blocking(
        state, [&] { return require_share_write(*state.auth, authorization_of(req), share_token, req.span); });
}

boost::asio::awaitable<Access<RunDashboardRow>> require_dashboard_write(const AppState& state,
                                                                        const http::Request& req,
                                                                        std::string dashboard_id) {
    co_return co_await run_blocking(
        state, [&] { return require_dashboard_write(*state.auth, authorization_of(req), dashboard_id, req.span); });
}

}  // namespace vondrik
