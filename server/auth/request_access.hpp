#pragma once

// The access checks as handlers call them: on the blocking pool, from the request's first
// "authorization" header. A refusal becomes the bare status the handler answers:
//
//   auto run = co_await require_run_read(state, req, run_id, query.token);
//   if (!run) co_return refusal(run.error());
//
// Arguments are taken by value so the coroutine owns them across its wait.

#include "server/app/app_state.hpp"
#include "server/auth/access.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vondrik {

AuthorizationHeader authorization_of(const http::Request& req);

// The empty-bodied answer of a refused check.
http::Response refusal(Denied denied);

boost::asio::awaitable<Access<UserInfo>> authenticate(const AppState& state, const http::Request& req);
boost::asio::awaitable<Access<UserInfo>> require_admin(const AppState& state, const http::Request& req);
boost::asio::awaitable<Access<RunMeta>> require_run_read(const AppState& state, const http::Request& req,
                                                         std::string run_id,
                                                         std::optional<std::string> share_token);
boost::asio::awaitable<Access<RunMeta>> require_run_write(const AppState& state, const http::Request& req,
                                                          std::string run_id);
boost::asio::awaitable<Access<UserInfo>> require_project_write(const AppState& state, const http::Request& req,
                                                               std::string project);
boost::asio::awaitable<Access<UserInfo>> require_explore_write(const AppState& state, const http::Request& req,
                                                               std::string explore_id);
boost::asio::awaitable<Access<UserInfo>> require_share_write(const AppState& state, const http::Request& req,
                                                             std::string share_token);
boost::asio::awaitable<Access<RunDashboardRow>> require_dashboard_write(const AppState& state,
                                                                        const http::Request& req,
                                                                        std::string dashboard_id);

}  // namespace vondrik
