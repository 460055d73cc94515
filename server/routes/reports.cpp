// Reports: list, create, read (also through a share link), update and delete.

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

// Administrators may change any report. Anyone else may change only a report whose owner_id is set
// and equals their id, so a report with no owner can be changed by administrators alone. The same
// test decides who may read a report without a share.
bool may_write(const UserInfo& user, const ReportRow& report) {
    return is_admin(user) || (report.owner_id && *report.owner_id == user.id);
}

// The report named in the path, or the bare 404 / 500 every caller gets before any token is read.
std::expected<ReportRow, http::Response> find_report(const Storage& storage, const std::string& id,
                                                     std::string_view context, const log::Span* span) {
    auto report = storage.get_report(id);
    // A storage failure is logged as a warning under the caller's context name and answered with
    // the storage error response, before any user or token is looked at.
    if (!report) {
        storage_warning(report.error(), context, "get_report", span);
        return std::unexpected(storage_error_answer(report.error()));
    }
    // The lookup succeeded but found no report (an empty optional inside the expected), which
    // becomes a bodyless 404.
    if (!*report) return std::unexpected(http::Response::empty(404));
    return std::move(**report);
}

// `room` belongs to the calling coroutine, so the hold taken here outlives this function and is
// released only after the answer is handed on.
http::Response list_reports_blocking(const AppState& state, AuthorizationHeader authorization, const ListReportsParams& q,
                                     const http::Request& req, std::optional<http::WriteBudget::Hold>& room) {
    const log::Span* span = req.span;
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    // Non-administrators are filtered to their own reports; nullopt lifts the owner filter for
    // administrators. The same owner value goes to the size, list and count calls, so all three
    // describe one set.
    const std::optional<std::int64_t> owner = is_admin(*user) ? std::nullopt : std::optional(user->id);
    // Sized first, so the room is taken before any record is read.
    auto size = state.storage->size_reports(q.project, owner, q.limit, q.offset);
    if (!size) return internal_error(size.error(), "list_reports", span);
    room = http::room_to_build(req, sized_records_room(*size).total());
    // When no room can be reserved, the request is answered with retry_later and the reports are
    // never read.
    if (!room) return http::Response::retry_later();
    auto reports = state.storage->list_reports(q.project, owner, q.limit, q.offset);
    if (!reports) return internal_error(reports.error(), "list_reports", span);
    auto count = state.storage->count_reports(q.project, owner);
    // A failed count is only logged; the list is still returned, with a count of 0.
    if (!count) storage_warning(count.error(), "list_reports", "count_reports", span);
    return counted_list(*reports, count.value_or(0));
}

// The new report is owned by the authenticated caller and stamped with the auth clock's time.
// Storage assigns the id, which comes back in a 201.
http::Response create_report_blocking(const AppState& state, AuthorizationHeader authorization,
                                      CreateReportRequest body, const log::Span* span) {
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    ReportRow row{.id = std::nullopt,
                  .owner_id = user->id,
                  .project = std::move(body.project),
                  .title = std::move(body.title),
                  .body = std::move(body.body),
                  .created_at = state.auth->now()};
    auto id = state.storage->insert_report(row);
    if (!id) return internal_error(id.error(), "create_report", span);
    return http::json_response(201, IdResponse{std::move(*id)});
}

// The lookup answers first, to anyone; then owners and administrators; then a share of exactly
// this report. Everyone else gets 403, never 401.
http::Response get_report_blocking(const AppState& state, AuthorizationHeader authorization,
                                   const std::optional<std::string>& token, const std::string& id,
                                   const log::Span* span) {
    auto report = find_report(*state.storage, id, "get_report", span);
    if (!report) return std::move(report.error());
    auto user = authenticate(*state.auth, authorization, span);
    // A failed authentication is not answered here. It leaves the share check, made against this
    // report's id and owner, as the only way in.
    if ((user && may_write(*user, *report)) || share_opens(*state.auth, authorization, token, "report", id, report->owner_id, "get_report", span)) {
        return http::json_response(200, *report);
    }
    return http::Response::empty(403);
}

http::Response update_report_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                      const CreateReportRequest& body, const log::Span* span) {
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    // Unlike a read, authentication comes before the lookup, so an unauthenticated caller gets the
    // refusal without learning whether the id exists.
    auto report = find_report(*state.storage, id, "update_report", span);
    if (!report) return std::move(report.error());
    if (!may_write(*user, *report)) return http::Response::empty(403);
    // A report's project never changes; the body carries one only because it shares its form.
    if (auto done = state.storage->update_report(id, body.title, body.body); !done) {
        return internal_error(done.error(), "update_report", span);
    }
    // Answers with the id taken from the path, since an update leaves it unchanged.
    return http::json_response(200, IdResponse{id});
}

http::Response delete_report_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                      const log::Span* span) {
    auto user = authenticate(*state.auth, authorization, span);
    if (!user) return refusal(user.error());
    auto report = find_report(*state.storage, id, "delete_report", span);
    if (!report) return std::move(report.error());
    // The report is fetched only so the ownership check can run before storage is asked to delete
    // it.
    if (!may_write(*user, *report)) return http::Response::empty(403);
    if (auto done = state.storage->delete_report(id); !done) return internal_error(done.error(), "delete_report", span);
    return http::Response::empty(200);
}

}  // namespace

HandlerResult list_reports(const AppState& state, http::Request& req) {
    // The query is decoded on the coroutine, so a malformed query is answered without running the
    // blocking handler.
    auto query = read_project_page_query(req);
    if (!query) co_return std::move(query.error());
    const AuthorizationHeader authorization = authorization_of(req);
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    // The lambda captures query, authorization, req and room by reference. That relies on this
    // frame staying alive across the co_await until the blocking call returns.
    co_return co_await run_blocking(state, [&] { return list_reports_blocking(state, authorization, *query, req, room); });
}

HandlerResult create_report(const AppState& state, http::Request& req) {
    // on_body is handed create_report_blocking, whose parameters take the decoded
    // CreateReportRequest and the span.
    return on_body<CreateReportRequest>(state, req, create_report_blocking);
}

HandlerResult get_report(const AppState& state, http::Request& req) {
    // get_report_blocking receives both an optional share token and the "id" path segment.
    return on_share_query_and_path(state, req, "id", get_report_blocking);
}

HandlerResult update_report(const AppState& state, http::Request& req) {
    // update_report_blocking takes the "id" path segment and a CreateReportRequest body, the same
    // form that create uses.
    return on_path_and_body<CreateReportRequest>(state, req, "id", update_report_blocking);
}

HandlerResult delete_report(const AppState& state, http::Request& req) {
    // delete_report_blocking needs only the "id" path segment.
    return on_path(state, req, "id", delete_report_blocking);
}

}  // namespace vondrik::routes
