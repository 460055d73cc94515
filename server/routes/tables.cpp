// Tables attached to a run at a step: column names plus a JSON value stored as given, of which
// only the top-level array elements are counted.

#include "core/domain/record_json.hpp"
#include "core/json/json_writer.hpp"
#include "core/util/clock.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <fmt/format.h>

namespace vondrik {

namespace {

struct CreateTableRequest {
    std::string name;
    std::vector<std::string> columns;
    JsonValue data;
    std::int64_t step = 0;
};

}  // namespace

template <>
struct JsonRecord<CreateTableRequest> {
    static constexpr std::string_view name = "CreateTableRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateTableRequest::name>("name"),
        json_field<&CreateTableRequest::columns>("columns"),
        json_field<&CreateTableRequest::data>("data"),
        json_field<&CreateTableRequest::step>("step"),
    });
};

namespace routes {

HandlerResult upload_table(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto body = http::read_json_body<CreateTableRequest>(req);
    if (!body) co_return body.error();
    // The stored record nests data one level deeper than the request did; it must read back.
    if (!json_depth_within(body->data, kJsonRecordValueMaxDepth)) {
        co_return http::Response::text(422, "data: nested too deeply");
    }

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_write(*state.auth, authorization, *run_id); !run) {
            return refusal(run.error());
        }
        TableRow row;
        row.run_id = *run_id;
        row.step = body->step;
        row.name = std::move(body->name);
        row.columns = std::move(body->columns);
        row.row_count = body->data.is_array() ? static_cast<std::int64_t>(body->data.size()) : 0;
        row.data = std::move(body->data);
        row.created_at = now_ts();
        auto id = state.storage->insert_table(row);
        if (!id) return storage_failure_response(id.error(), "upload_table");
        return http::Response::json(201, fmt::format("{{\"id\":{}}}", *id));
    });
}

HandlerResult list_tables(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    std::optional<std::string> name;
    std::optional<std::string> token;
    if (auto bad = http::QueryReader().field("name", name).field("token", token).decode(req)) co_return *bad;

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_read(*state.auth, authorization, *run_id, token); !run) {
            return refusal(run.error());
        }
        // Sized first, so the room taken is for what is read and answered, before any of it is.
        auto size = state.storage->size_run_records(RunRecords::Tables, *run_id, name, std::nullopt);
        if (!size) return internal_error(size.error(), "list_tables");
        room = http::room_to_build(req, records_room(RunRecords::Tables, *size).total());
        if (!room) return http::Response::retry_later();
        auto rows = state.storage->query_tables(*run_id, name);
        if (!rows) return internal_error(rows.error(), "list_tables");
        return http::json_response(200, *rows);
    });
}

HandlerResult get_table(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto table_id = http::path_i64(req, "table_id");
    if (!table_id) co_return table_id.error();
    std::optional<std::string> token;
    if (auto bad = http::QueryReader().field("token", token).decode(req)) co_return *bad;

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_read(*state.auth, authorization, *run_id, token); !run) {
            return refusal(run.error());
        }
        auto table = state.storage->get_table_by_id(*table_id);
        if (!table) return internal_error(table.error(), "get_table");
        // A table of another run is answered like a missing one.
        if (!*table || (*table)->run_id != *run_id) return http::Response::empty(404);
        return http::json_response(200, **table);
    });
}

}  // namespace routes
}  // namespace vondrik
