#pragma once

// The access checks as handlers call them, from the request's first "authorization" header. A
// refusal becomes the bare status the handler answers:
//
//   auto user = co_await authenticate(state, req);
//   if (!user) co_return refusal(user.error());

#include "server/app/app_state.hpp"
#include "server/auth/access.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace vondrik {

// The request's header, recording the caller the checks verify as req.client.
AuthorizationHeader authorization_of(http::Request& req);

// The empty-bodied answer of a refused check.
http::Response refusal(Denied denied);

boost::asio::awaitable<Access<UserInfo>> authenticate(const AppState& state, http::Request& req);

}  // namespace vondrik
