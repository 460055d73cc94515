#pragma once

// Handlers whose whole work after decoding is one synchronous function on the blocking pool. The
// request is decoded in the order path, query, body; the function gets the caller's authorization and
// the request span:
//
//   HandlerResult delete_report(const AppState& state, http::Request& req) {
//       return on_path(state, req, "id", delete_blocking);
//   }

#include "server/auth/request_access.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/share_query.hpp"

#include <string>
#include <string_view>

namespace vondrik::routes {

template <class Work>
HandlerResult on_path(const AppState& state, http::Request& req, std::string_view name, Work work) {
    auto segment = http::path_text(req, name);
    if (!segment) co_return std::move(segment.error());
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(state, [&] { return work(state, authorization, *segment, req.span); });
}

// `read` gives the query record or its rejection.
template <class Read, class Work>
HandlerResult on_query(const AppState& state, http::Request& req, Read read, Work work) {
    auto query = read(req);
    if (!query) co_return std::move(query.error());
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(state, [&] { return work(state, authorization, *query, req.span); });
}

// The share query first, then the path: for reads that accept a share token.
template <class Work>
HandlerResult on_share_query_and_path(const AppState& state, http::Request& req, std::string_view name, Work work) {
    auto query = read_share_query(req);
    if (!query) co_return std::move(query.error());
    auto segment = http::path_text(req, name);
    if (!segment) co_return std::move(segment.error());
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(
        state, [&] { return work(state, authorization, query->token, *segment, req.span); });
}

template <class Body, class Work>
HandlerResult on_body(const AppState& state, http::Request& req, Work work) {
    auto body = http::read_json_body<Body>(req);
    if (!body) co_return std::move(body.error());
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(state, [&] { return work(state, authorization, std::move(*body), req.span); });
}

template <class Body, class Work>
HandlerResult on_path_and_body(const AppState& state, http::Request& req, std::string_view name, Work work) {
    auto segment = http::path_text(req, name);
    if (!segment) co_return std::move(segment.error());
    auto body = http::read_json_body<Body>(req);
    if (!body) co_return std::move(body.error());
    const AuthorizationHeader authorization = authorization_of(req);
    co_return co_await run_blocking(
        state, [&] { return work(state, authorization, *segment, std::move(*body), req.span); });
}

}  // namespace vondrik::routes
