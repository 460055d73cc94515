// Figures attached to a run at a step: kind and body are free text, stored without reading.

#include "core/domain/record_json.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

namespace vondrik {

namespace {

// The JSON body of an upload; the server keeps kind and body exactly as received.
struct CreateFigureRequest {
    std::string name;
    std::string kind;
    std::string body;
    std::int64_t step = 0;
};

}  // namespace

// Maps the four JSON keys onto the members, for read_json_body in upload_figure.
template <>
struct JsonRecord<CreateFigureRequest> {
    static constexpr std::string_view name = "CreateFigureRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateFigureRequest::name>("name"),
        json_field<&CreateFigureRequest::kind>("kind"),
        json_field<&CreateFigureRequest::body>("body"),
        json_field<&CreateFigureRequest::step>("step"),
    });
};

namespace routes {

// Decodes the run id, an optional name filter and an optional share token before any blocking
// work; a bad part is answered directly.
HandlerResult list_figures(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    std::optional<std::string> name;
    std::optional<std::string> token;
    if (auto bad = http::QueryReader().field("name", name).field("token", token).decode(req)) co_return *bad;

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        // Read access may come through the share token as well as through the caller's own rights.
        if (auto run = require_run_read(*state.auth, authorization, *run_id, token); !run) {
            return refusal(run.error());
        }
        // Sized first, so the room taken is for what is read and answered, before any of it is.
        auto size = state.storage->size_run_records(RunRecords::Figures, *run_id, name, std::nullopt);
        if (!size) return internal_error(size.error(), "list_figures");
        room = http::room_to_build(req, records_room(RunRecords::Figures, *size).total());
        if (!room) return http::Response::retry_later();
        auto rows = state.storage->query_figures(*run_id, name);
        if (!rows) return internal_error(rows.error(), "list_figures");
        return http::json_response(200, *rows);
    });
}

// The body is decoded on the I/O thread before write rights are checked, so a malformed body is
// rejected without a storage lookup.
HandlerResult upload_figure(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto body = http::read_json_body<CreateFigureRequest>(req);
    if (!body) co_return body.error();

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_write(*state.auth, authorization, *run_id); !run) {
            return refusal(run.error());
        }
        // The body's strings are moved out, since the request body is not used again.
        const FigureRow row{*run_id, body->step, std::move(body->name), std::move(body->kind), std::move(body->body)};
        if (auto stored = state.storage->insert_figure(row); !stored) {
            return storage_failure_response(stored.error(), "upload_figure");
        }
        // Answers 201 with no body; the new figure's identity is not returned.
        return http::Response::empty(201);
    });
}

}  // namespace routes
}  // namespace vondrik
