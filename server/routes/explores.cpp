// Saved explores: list, create, read (also through a share link), update and delete. Their run
// list, chart definitions and view configuration are JSON texts kept byte for byte.

#include "core/domain/record_json.hpp"
#include "server/auth/access.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/error/storage_warning.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/blocking_handler.hpp"
#include "server/routes/collab_records.hpp"
#include "server/routes/counted_list.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

namespace vondrik::routes {

namespace {

// Absent optional members: updates reset them too, they never keep the stored value.
constexpr std::string_view kDefaultConfig = "{}";

// Authenticates, sizes the page, takes room from the write budget, reads the page and then the
// total. `room` belongs to the calling coroutine, so the hold outlives this function.
http::Response list_explores_blocking(const AppState& state, AuthorizationHeader authorization, const ListExploresParams& q,
                                     const http::Request& req, std::optional<http::WriteBudget::Hold>& room) {
    const log::Span* span = req.span;
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    const std::int64_t owner = is_admin(*user) ? 0 : user->id;  // 0: every owner
    // Sized first, so the room is taken before any record is read.
    auto size = state.storage->size_explores(owner, q.project, q.limit, q.offset);
    if (!size) return internal_error(size.error(), "list_explores_handler", span);
    room = http::room_to_build(req, sized_records_room(*size).total());
    // With no room within the request's wait, nothing is read and the client is told to retry
    // later.
    if (!room) return http::Response::retry_later();
    auto explores = state.storage->list_explores(owner, q.project, q.limit, q.offset);
    if (!explores) return internal_error(explores.error(), "list_explores_handler", span);
    auto count = state.storage->count_explores(owner, q.project);
    // A failed count is only logged: the page is still answered, with a total of 0.
    if (!count) storage_warning(count.error(), "list_explores_handler", "count_explores", span);
    return counted_list(*explores, count.value_or(0));
}

// A missing project or description is stored as empty and a missing config as "{}". Both
// timestamps get the same instant, and storage assigns the id that the 201 returns.
http::Response create_explore_blocking(const AppState& state, AuthorizationHeader authorization,
                                       CreateExploreRequest body, const log::Span* span) {
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    const double now = state.auth->now();
    ExploreRow row{.id = std::nullopt,
                   .owner_id = user->id,
                   .project = std::move(body.project).value_or(""),
                   .title = std::move(body.title),
                   .description = std::move(body.description).value_or(""),
                   .run_ids = std::move(body.run_ids),
                   .chart_defs = std::move(body.chart_defs),
                   .config = std::move(body.config).value_or(std::string(kDefaultConfig)),
                   .created_at = now,
                   .updated_at = now};
    auto id = state.storage->insert_explore(row);
    if (!id) return internal_error(id.error(), "create_explore_handler", span);
    return http::json_response(201, IdResponse{std::move(*id)});
}

// The lookup answers first, to anyone; then owners and administrators; then a share of exactly
// this explore. Everyone else gets 403, never 401.
http::Response get_explore_blocking(const AppState& state, AuthorizationHeader authorization,
                                    const std::optional<std::string>& token, const std::string& id,
                                    const log::Span* span) {
    // Looked up before anyone is authenticated, so an unknown id answers 404 even without
    // credentials; a storage failure is answered through storage_error_answer.
    auto explore = state.storage->get_explore(id);
    if (!explore) {
        storage_warning(explore.error(), "get_explore_handler", "get_explore", span);
        return storage_error_answer(explore.error());
    }
    if (!*explore) return http::Response::empty(404);
    auto user = authenticate(*state.auth, authorization, span);
    // Because of the short-circuit, share_opens is consulted only when the caller is neither an
    // administrator nor the owner.
    if ((user && (is_admin(*user) || (*explore)->owner_id == user->id)) ||
        share_opens(*state.auth, authorization, token, "explore", id, (*explore)->owner_id,
                    "get_explore_handler", span)) {
        return http::json_response(200, **explore);
    }
    return http::Response::empty(403);
}

// An administrator reaches storage for any id; an unknown one changes nothing and answers 200.
http::Response update_explore_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                       const CreateExploreRequest& body, const log::Span* span) {
    // The write check comes before any change; a refused caller gets refusal's answer and storage
    // is not touched.
    if (auto user = require_explore_write(*state.auth, authorization, id, span); !user) return refusal(user.error());
    // The project is read with the body but never changes.
    auto done = state.storage->update_explore(id, body.title, body.description.value_or(""), body.run_ids,
                                              body.chart_defs, body.config.value_or(std::string(kDefaultConfig)));
    if (!done) return internal_error(done.error(), "update_explore_handler", span);
    // Answers with the id from the path, not one read back from storage.
    return http::json_response(200, IdResponse{id});
}

http::Response delete_explore_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                       const log::Span* span) {
    if (auto user = require_explore_write(*state.auth, authorization, id, span); !user) return refusal(user.error());
    // Storage is reached only after require_explore_write has passed; success answers 200 with an
    // empty body.
    if (auto done = state.storage->delete_explore(id); !done) {
        return internal_error(done.error(), "delete_explore_handler", span);
    }
    return http::Response::empty(200);
}

}  // namespace

// A bad page query is answered before any blocking work or authentication.
HandlerResult list_explores_handler(const AppState& state, http::Request& req) {
    auto query = read_project_page_query(req);
    if (!query) co_return std::move(query.error());
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    // The lambda captures locals of this coroutine frame by reference; they stay alive until the
    // awaited result is returned.
    co_return co_await run_blocking(state, [&] { return list_explores_blocking(state, authorization, *query, req, room); });
}

HandlerResult create_explore_handler(const AppState& state, http::Request& req) {
    return on_body<CreateExploreRequest>(state, req, create_explore_blocking);
}

HandlerResult get_explore_handler(const AppState& state, http::Request& req) {
    return on_share_query_and_path(state, req, "id", get_explore_blocking);
}

HandlerResult update_explore_handler(const AppState& state, http::Request& req) {
    // Update reads the same request type as create, so a full explore must be sent, not a patch.
    return on_path_and_body<CreateExploreRequest>(state, req, "id", update_explore_blocking);
}

HandlerResult delete_explore_handler(const AppState& state, http::Request& req) {
    return on_path(state, req, "id", delete_explore_blocking);
}

}  // namespace vondrik::routes
