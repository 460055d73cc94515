#pragma once

// Every route handler of the API, declared once. A handler reads its request parts in the order
// path, query, body (server/http/extract.hpp, server/http/json.hpp), makes its own access check,
// calls storage on the blocking pool and answers. It should not let an exception escape: the
// HTTP layer would answer 500 and log it, but a handler knows better what went wrong.
//
//   HandlerResult last_step(const AppState& state, http::Request& req) {
//       auto run_id = http::path_text(req, "id");                       // 400 when it does not decode
//       if (!run_id) co_return run_id.error();
//       ShareQuery q;
//       if (auto bad = http::QueryReader().field("token", q.token).decode(req)) co_return *bad;
//       const AuthorizationHeader auth = authorization_of(req);        // records who asks
//       auto run = co_await run_blocking(state, [&] {                   // capture by reference only
//           return require_run_read(*state.auth, auth, *run_id, q.token);
//       });
//       if (!run) co_return refusal(run.error());
//       auto step = co_await run_blocking(state, [&] { return state.storage->get_max_step(*run_id); });
//       if (!step) co_return internal_error(step.error(), "last_step", req.span);
//       co_return http::json_response(200, JsonValue{...});
//   }
//
// A new route: declare its function here, define it in its own file under server/routes/ and add
// its line to route_table.cpp (and its section to docs/api.md).

#include "server/app/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vondrik::routes {

using HandlerResult = boost::asio::awaitable<http::Response>;

HandlerResult ingest_metrics(const AppState& state, http::Request& req);
// The body gate of ingest_metrics: the token, then room for the body, before the body is read.
boost::asio::awaitable<http::GateResult> admit_ingest_body(const AppState& state, http::Request& head,
                                                           std::optional<std::size_t> body_length);
HandlerResult query_metrics(const AppState& state, http::Request& req);
HandlerResult batch_query_metrics(const AppState& state, http::Request& req);
HandlerResult create_run(const AppState& state, http::Request& req);
HandlerResult list_runs(const AppState& state, http::Request& req);
HandlerResult diff_runs(const AppState& state, http::Request& req);
HandlerResult run_states(const AppState& state, http::Request& req);
HandlerResult heartbeat_run(const AppState& state, http::Request& req);
HandlerResult finish_run(const AppState& state, http::Request& req);
HandlerResult delete_run_handler(const AppState& state, http::Request& req);
HandlerResult archive_run_handler(const AppState& state, http::Request& req);
HandlerResult copy_run_handler(const AppState& state, http::Request& req);
HandlerResult resume_run(const AppState& state, http::Request& req);
HandlerResult last_step(const AppState& state, http::Request& req);
HandlerResult query_texts(const AppState& state, http::Request& req);
HandlerResult upload_text(const AppState& state, http::Request& req);
HandlerResult list_histograms(const AppState& state, http::Request& req);
HandlerResult stream_events(const AppState& state, http::Request& req);
HandlerResult list_figures(const AppState& state, http::Request& req);
HandlerResult upload_figure(const AppState& state, http::Request& req);
HandlerResult list_media(const AppState& state, http::Request& req);
HandlerResult upload_media(const AppState& state, http::Request& req);
HandlerResult stream_media_file(const AppState& state, http::Request& req);
HandlerResult list_tables(const AppState& state, http::Request& req);
HandlerResult upload_table(const AppState& state, http::Request& req);
HandlerResult get_table(const AppState& state, http::Request& req);
HandlerResult list_sweeps(const AppState& state, http::Request& req);
HandlerResult delete_project_handler(const AppState& state, http::Request& req);
HandlerResult list_reports(const AppState& state, http::Request& req);
HandlerResult create_report(const AppState& state, http::Request& req);
HandlerResult get_report(const AppState& state, http::Request& req);
HandlerResult update_report(const AppState& state, http::Request& req);
HandlerResult delete_report(const AppState& state, http::Request& req);
HandlerResult list_explores_handler(const AppState& state, http::Request& req);
HandlerResult create_explore_handler(const AppState& state, http::Request& req);
HandlerResult get_explore_handler(const AppState& state, http::Request& req);
HandlerResult update_explore_handler(const AppState& state, http::Request& req);
HandlerResult delete_explore_handler(const AppState& state, http::Request& req);
HandlerResult list_run_dashboards_handler(const AppState& state, http::Request& req);
HandlerResult create_run_dashboard_handler(const AppState& state, http::Request& req);
HandlerResult update_run_dashboard_handler(const AppState& state, http::Request& req);
HandlerResult delete_run_dashboard_handler(const AppState& state, http::Request& req);
HandlerResult create_share(const AppState& state, http::Request& req);
HandlerResult list_shares_handler(const AppState& state, http::Request& req);
HandlerResult delete_share_handler(const AppState& state, http::Request& req);
HandlerResult update_share_handler(const AppState& state, http::Request& req);
HandlerResult list_tokens_handler(const AppState& state, http::Request& req);
HandlerResult create_token_handler(const AppState& state, http::Request& req);
HandlerResult delete_token_handler(const AppState& state, http::Request& req);
HandlerResult auth_login(const AppState& state, http::Request& req);
HandlerResult auth_register(const AppState& state, http::Request& req);
HandlerResult auth_me(const AppState& state, http::Request& req);
HandlerResult auth_change_password(const AppState& state, http::Request& req);
HandlerResult admin_list_users(const AppState& state, http::Request& req);
HandlerResult admin_create_user(const AppState& state, http::Request& req);
HandlerResult get_my_theme(const AppState& state, http::Request& req);
HandlerResult update_my_theme(const AppState& state, http::Request& req);
HandlerResult admin_set_role(const AppState& state, http::Request& req);
HandlerResult admin_user_projects(const AppState& state, http::Request& req);
HandlerResult admin_delete_user(const AppState& state, http::Request& req);
HandlerResult admin_set_password(const AppState& state, http::Request& req);
HandlerResult get_version(const AppState& state, http::Request& req);

}  // namespace vondrik::routes
