// Run dashboards: stored page layouts of a run, read like the run and written like it.

#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/blocking_handler.hpp"
#include "server/routes/collab_records.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

namespace vondrik::routes {

namespace {

// The layout a new dashboard gets when the create body leaves `layout` out: version 1 with no
// widgets.
constexpr std::string_view kDefaultLayout = R"({"version":1,"widgets":[]})";

// Checks read access to the run, with the share token if one came, and then sizes and reads its
// dashboards. `room` belongs to the calling coroutine, so the hold taken here outlives this
// function.
http::Response list_dashboards_blocking(const AppState& state, AuthorizationHeader authorization,
                                        const std::optional<std::string>& token, const std::string& run_id,
                                        const http::Request& req, std::optional<http::WriteBudget::Hold>& room) {
    const log::Span* span = req.span;
    // A refused check answers from its error before storage is touched.
    if (auto run = require_run_read(*state.auth, authorization, run_id, token, span); !run) {
        return refusal(run.error());
    }
    // Sized first, so the room is taken before any dashboard is read.
    auto size = state.storage->size_run_dashboards(run_id);
    if (!size) return internal_error(size.error(), "list_run_dashboards_handler", span);
    // An empty hold means the write budget refused the room, and the caller is told to retry
    // rather than have an unsized answer built.
    room = http::room_to_build(req, sized_records_room(*size).total());
    if (!room) return http::Response::retry_later();
    auto rows = state.storage->list_run_dashboards(run_id);
    if (!rows) return internal_error(rows.error(), "list_run_dashboards_handler", span);
    std::vector<RunDashboardItem> items;
    items.reserve(rows->size());
    // Each row is moved into its answer item, so `rows` is left emptied.
    for (RunDashboardRow& row : *rows) items.push_back(dashboard_item(std::move(row)));
    return http::json_response(200, items);
}

// Takes the run id from the path, but only after write access to that run is granted. `created_at`
// and `updated_at` share one clock reading, and the id is left empty for storage to assign.
http::Response create_dashboard_blocking(const AppState& state, AuthorizationHeader authorization,
                                         const std::string& run_id, CreateRunDashboardRequest body,
                                         const log::Span* span) {
    if (auto run = require_run_write(*state.auth, authorization, run_id, span); !run) return refusal(run.error());
    const double now = state.auth->now();
    RunDashboardRow row{.id = std::nullopt,
                        .run_id = run_id,
                        .title = std::move(body.title),
                        .layout = std::move(body.layout).value_or(std::string(kDefaultLayout)),
                        .created_at = now,
                        .updated_at = now};
    auto id = state.storage->insert_run_dashboard(row);
    if (!id) return internal_error(id.error(), "create_run_dashboard_handler", span);
    // The answer is 201 with the id storage returned.
    return http::json_response(201, IdResponse{std::move(*id)});
}

// The dashboard is looked up before any token, so an unknown id answers 404 to anyone. Members
// the body leaves out keep what that first read found.
http::Response update_dashboard_blocking(const AppState& state, AuthorizationHeader authorization,
                                         const std::string& id, UpdateRunDashboardRequest body, const log::Span* span) {
    auto stored = state.storage->get_run_dashboard(id);
    if (!stored) return internal_error(stored.error(), "update_run_dashboard_handler", span);
    if (!*stored) return http::Response::empty(404);
    // Rights are checked only for a dashboard known to exist, and against the dashboard id rather
    // than its run.
    if (auto checked = require_dashboard_write(*state.auth, authorization, id, span); !checked) {
        return refusal(checked.error());
    }
    // `value_or` on the moved optional keeps the stored value when the body omits a member. For
    // example, a body with only a layout leaves the title as stored.
    const std::string title = std::move(body.title).value_or((*stored)->title);
    const std::string layout = std::move(body.layout).value_or((*stored)->layout);
    // Both members are always written, even when neither changed.
    if (auto done = state.storage->update_run_dashboard(id, title, layout); !done) {
        return internal_error(done.error(), "update_run_dashboard_handler", span);
    }
    return http::json_response(200, IdResponse{id});
}

// Unlike update, no lookup comes first, so an unknown id is answered by whatever the rights check
// or the storage deletion reports.
http::Response delete_dashboard_blocking(const AppState& state, AuthorizationHeader authorization,
                                         const std::string& id, const log::Span* span) {
    if (auto checked = require_dashboard_write(*state.auth, authorization, id, span); !checked) {
        return refusal(checked.error());
    }
    if (auto done = state.storage->delete_run_dashboard(id); !done) {
        return internal_error(done.error(), "delete_run_dashboard_handler", span);
    }
    return http::Response::empty(200);
}

}  // namespace

// The share query, then the path id, are read before any blocking work, and either one's error is
// the answer. The lambda captures locals by reference, which holds because the coroutine frame
// stays alive across `co_await`.
HandlerResult list_run_dashboards_handler(const AppState& state, http::Request& req) {
    auto query = read_share_query(req);
    if (!query) co_return std::move(query.error());
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return std::move(run_id.error());
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(
        state, [&] { return list_dashboards_blocking(state, authorization, query->token, *run_id, req, room); });
}

// The path's "id" here is the run the dashboard goes under.
HandlerResult create_run_dashboard_handler(const AppState& state, http::Request& req) {
    return on_path_and_body<CreateRunDashboardRequest>(state, req, "id", create_dashboard_blocking);
}

// The path's "id" here names the dashboard itself, not its run.
HandlerResult update_run_dashboard_handler(const AppState& state, http::Request& req) {
    return on_path_and_body<UpdateRunDashboardRequest>(state, req, "id", update_dashboard_blocking);
}

HandlerResult delete_run_dashboard_handler(const AppState& state, http::Request& req) {
    return on_path(state, req, "id", delete_dashboard_blocking);
}

}  // namespace vondrik::routes
