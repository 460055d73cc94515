/*
 * Lists the API routes, each with its path, method, name, handler, body class and, for ingest, a
 * custom gate, and builds the HTTP router from that table. For each route, router picks a body
 * gate: the route's own admit function when it has one, unread_body_gate for routes with no body,
 * and otherwise admit_body with the limit of its class. When storage reports itself read-only,
 * every route except GETs and the two listed POSTs gets a handler and gate that both answer 503.
 * First, router ties the closing of the ingest and request bodies to the shutdown signal.
 */
#include "server/routes/route_table.hpp"

#include "server/routes/body_gate.hpp"
#include "server/routes/handlers.hpp"

namespace vondrik::routes {

namespace {

// Paths with their methods, in registration order (the "allow" header of a 405 follows it).
const RouteEntry kRoutes[] = {
    {"/api/v1/ingest",                          "POST",   "ingest_metrics",                ingest_metrics, RouteBody::Large, admit_ingest_body},
    {"/api/v1/metrics",                         "GET",    "query_metrics",                 query_metrics, RouteBody::None},
    {"/api/v1/metrics:batch-query",             "POST",   "batch_query_metrics",           batch_query_metrics, RouteBody::Large},
    {"/api/v1/runs",                            "POST",   "create_run",                    create_run, RouteBody::Large},
    {"/api/v1/runs",                            "GET",    "list_runs",                     list_runs, RouteBody::None},
    {"/api/v1/runs/diff",                       "GET",    "diff_runs",                     diff_runs, RouteBody::None},
    {"/api/v1/runs/states",                     "GET",    "run_states",                    run_states, RouteBody::None},
    {"/api/v1/runs/{id}/heartbeat",             "POST",   "heartbeat_run",                 heartbeat_run, RouteBody::None},
    {"/api/v1/runs/{id}/finish",                "POST",   "finish_run",                    finish_run, RouteBody::None},
    {"/api/v1/runs/{id}/delete",                "POST",   "delete_run_handler",            delete_run_handler, RouteBody::None},
    {"/api/v1/runs/{id}/archive",               "POST",   "archive_run_handler",           archive_run_handler, RouteBody::None},
    {"/api/v1/runs/{id}/copy",                  "POST",   "copy_run_handler",              copy_run_handler, RouteBody::Small},
    {"/api/v1/runs/{id}/resume",                "POST",   "resume_run",                    resume_run, RouteBody::None},
    {"/api/v1/runs/{id}/last_step",             "GET",    "last_step",                     last_step, RouteBody::None},
    {"/api/v1/runs/{id}/texts",                 "GET",    "query_texts",                   query_texts, RouteBody::None},
    {"/api/v1/runs/{id}/texts",                 "POST",   "upload_text",                   upload_text, RouteBody::Large},
    {"/api/v1/runs/{id}/histograms",            "GET",    "list_histograms",               list_histograms, RouteBody::None},
    {"/api/v1/runs/{id}/stream",                "GET",    "stream_events",                 stream_events, RouteBody::None},
    {"/api/v1/runs/{id}/figures",               "GET",    "list_figures",                  list_figures, RouteBody::None},
    {"/api/v1/runs/{id}/figures",               "POST",   "upload_figure",                 upload_figure, RouteBody::Large},
    {"/api/v1/runs/{id}/media",                 "GET",    "list_media",                    list_media, RouteBody::None},
    {"/api/v1/runs/{id}/media",                 "POST",   "upload_media",                  upload_media, RouteBody::Large},
    {"/api/v1/runs/{id}/media/{media_id}/file", "GET",    "stream_media_file",             stream_media_file, RouteBody::None},
    {"/api/v1/runs/{id}/tables",                "GET",    "list_tables",                   list_tables, RouteBody::None},
    {"/api/v1/runs/{id}/tables",                "POST",   "upload_table",                  upload_table, RouteBody::Large},
    {"/api/v1/runs/{id}/tables/{table_id}",     "GET",    "get_table",                     get_table, RouteBody::None},
    {"/api/v1/sweeps",                          "GET",    "list_sweeps",                   list_sweeps, RouteBody::None},
    {"/api/v1/projects/{name}/delete",          "POST",   "delete_project_handler",        delete_project_handler, RouteBody::None},
    {"/api/v1/reports",                         "GET",    "list_reports",                  list_reports, RouteBody::None},
    {"/api/v1/reports",                         "POST",   "create_report",                 create_report, RouteBody::Large},
    {"/api/v1/reports/{id}",                    "GET",    "get_report",                    get_report, RouteBody::None},
    {"/api/v1/reports/{id}",                    "PUT",    "update_report",                 update_report, RouteBody::Large},
    {"/api/v1/reports/{id}",                    "DELETE", "delete_report",                 delete_report, RouteBody::None},
    {"/api/v1/explores",                        "GET",    "list_explores_handler",         list_explores_handler, RouteBody::None},
    {"/api/v1/explores",                        "POST",   "create_explore_handler",        create_explore_handler, RouteBody::Large},
    {"/api/v1/explores/{id}",                   "GET",    "get_explore_handler",           get_explore_handler, RouteBody::None},
    {"/api/v1/explores/{id}",                   "PUT",    "update_explore_handler",        update_explore_handler, RouteBody::Large},
    {"/api/v1/explores/{id}",                   "DELETE", "delete_explore_handler",        delete_explore_handler, RouteBody::None},
    {"/api/v1/runs/{id}/dashboards",            "GET",    "list_run_dashboards_handler",   list_run_dashboards_handler, RouteBody::None},
    {"/api/v1/runs/{id}/dashboards",            "POST",   "create_run_dashboard_handler",  create_run_dashboard_handler, RouteBody::Large},
    {"/api/v1/dashboards/{id}",                 "PUT",    "update_run_dashboard_handler",  update_run_dashboard_handler, RouteBody::Large},
    {"/api/v1/dashboards/{id}",                 "DELETE", "delete_run_dashboard_handler",  delete_run_dashboard_handler, RouteBody::None},
    {"/api/v1/share",                           "POST",   "create_share",                  create_share, RouteBody::Small},
    {"/api/v1/shares",                          "GET",    "list_shares_handler",           list_shares_handler, RouteBody::None},
    {"/api/v1/shares/{token}",                  "DELETE", "delete_share_handler",          delete_share_handler, RouteBody::None},
    {"/api/v1/shares/{token}",                  "PUT",    "update_share_handler",          update_share_handler, RouteBody::Small},
    {"/api/v1/tokens",                          "GET",    "list_tokens_handler",           list_tokens_handler, RouteBody::None},
    {"/api/v1/tokens",                          "POST",   "create_token_handler",          create_token_handler, RouteBody::Small},
    {"/api/v1/tokens/{token}",                  "DELETE", "delete_token_handler",          delete_token_handler, RouteBody::None},
    {"/api/v1/auth/login",                      "POST",   "auth_login",                    auth_login, RouteBody::Small},
    {"/api/v1/auth/register",                   "POST",   "auth_register",                 auth_register, RouteBody::Small},
    {"/api/v1/auth/me",                         "GET",    "auth_me",                       auth_me, RouteBody::None},
    {"/api/v1/auth/password",                   "PUT",    "auth_change_password",          auth_change_password, RouteBody::Small},
    {"/api/v1/admin/users",                     "GET",    "admin_list_users",              admin_list_users, RouteBody::None},
    {"/api/v1/admin/users",                     "POST",   "admin_create_user",             admin_create_user, RouteBody::Small},
    {"/api/v1/users/me/theme",                  "GET",    "get_my_theme",                  get_my_theme, RouteBody::None},
    {"/api/v1/users/me/theme",                  "PUT",    "update_my_theme",               update_my_theme, RouteBody::Small},
    {"/api/v1/admin/users/{id}/role",           "PUT",    "admin_set_role",                admin_set_role, RouteBody::Small},
    {"/api/v1/admin/users/{id}/projects",       "GET",    "admin_user_projects",           admin_user_projects, RouteBody::None},
    {"/api/v1/admin/users/{id}",                "DELETE", "admin_delete_user",             admin_delete_user, RouteBody::None},
    {"/api/v1/admin/users/{id}/password",       "PUT",    "admin_set_password",            admin_set_password, RouteBody::Small},
    {"/api/v1/version",                         "GET",    "get_version",                   get_version, RouteBody::None},
};

// The requests that write nothing although their method is not GET.
bool reads_only(const RouteEntry& route) {
    // The two exceptions are matched by route name, not path. Renaming either entry's name in
    // kRoutes would make that route refused on a read-only database.
    return route.method == "GET" || route.name == "batch_query_metrics" || route.name == "auth_login";
}

http::Response read_only_refusal() {
    // kReadOnlyError is pasted between quotes without JSON escaping, so it has to be text that
    // needs none.
    return http::Response::json(503, std::string(R"({"error":")") + std::string(kReadOnlyError) + "\"}");
}

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const RouteEntry> route_table() { return kRoutes; }

// Only Large maps to http::kBodyLimit; Small and, by this test, None both get kSmallBodyLimit.
// router never calls this for None routes, which use unread_body_gate instead.
std::size_t body_limit(RouteBody body) { return body == RouteBody::Large ? http::kBodyLimit : kSmallBodyLimit; }

// Every gate and handler built here captures state by reference, so the AppState must outlive the
// returned Router.
http::Router router(const AppState& state) {
    // Requests waiting for room for their bodies are answered once the server begins draining,
    // not at the end of their wait.
    if (state.shutdown && state.ingest_bodies)
        state.shutdown->subscribe([bodies = state.ingest_bodies] { bodies->close(); });
    // Each callback captures its own copy of the handle instead of state. Nothing is subscribed
    // when there is no shutdown signal or no such handle.
    if (state.shutdown && state.request_bodies)
        state.shutdown->subscribe([bodies = state.request_bodies] { bodies->close(); });
    http::Router r;
    // On a database that cannot be written every write is refused before its body is read, and
    // nothing is acknowledged.
    const bool read_only = state.storage && state.storage->read_only();
    for (const auto& route : kRoutes) {
        // A refused route keeps its path and method, so it still matches and answers 503 instead
        // of 404 or 405.
        if (read_only && !reads_only(route)) {
            r.add(route.path, std::string(route.method),
                  [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return read_only_refusal(); },
                  [](http::Request&, std::optional<std::size_t>) -> boost::asio::awaitable<http::GateResult> {
                      // Answering from the gate refuses the request before its body is read. The
                      // handler above gives the same answer.
                      co_return http::GateResult{{}, read_only_refusal(), {}};
                  });
            continue;
        }
        // The function pointer is copied out so the handler lambda captures it by value, not
        // through the loop's reference to the table entry.
        auto* handler = route.handler;
        http::BodyGate gate;
        // A route's own gate takes precedence over its body class. For ingest, admit_ingest_body
        // is used, and router does not apply its RouteBody::Large limit.
        if (auto* admit = route.gate) {
            gate = [&state, admit](http::Request& head, std::optional<std::size_t> length) {
                return admit(state, head, length);
            };
        } else if (route.body == RouteBody::None) {
            gate = unread_body_gate;
        } else {
            // The limit is computed once per route while the router is built and captured by
            // value. For example, auth_login (Small) gets kSmallBodyLimit and create_report
            // (Large) gets http::kBodyLimit.
            gate = [&state, limit = body_limit(route.body)](http::Request& head, std::optional<std::size_t> length) {
                return admit_body(state, head, length, limit);
            };
        }
        // Each handler lambda holds state by reference and the handler pointer by value, so every
        // request for the route calls that fixed function with the shared AppState.
        r.add(route.path, std::string(route.method),
              [&state, handler](http::Request& req) { return handler(state, req); }, std::move(gate));
    }
    // The gates and handlers are owned by the returned Router, but they still refer to the
    // caller's state.
    return r;
}

}  // namespace vondrik::routes
