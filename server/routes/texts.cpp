// Text samples attached to a run at a step: upload and paged listing.

#include "core/domain/record_json.hpp"
#include "core/log/logger.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/log_targets.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <algorithm>
#include <variant>

namespace vondrik {

namespace {

// The upload body. Its fields fill one TextRow in the order run id, step, name, body.
struct CreateTextRequest {
    std::string name;
    std::string body;
    std::int64_t step = 0;
};

}  // namespace

// Maps JSON keys to the upload fields for read_json_body in upload_text.
template <>
struct JsonRecord<CreateTextRequest> {
    static constexpr std::string_view name = "CreateTextRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateTextRequest::name>("name"),
        json_field<&CreateTextRequest::body>("body"),
        json_field<&CreateTextRequest::step>("step"),
    });
};

namespace routes {

namespace {

// A listing's query parameters. name and after_step narrow both the sizing and the read, limit
// trims the rows afterwards, and token only joins the read-access check.
struct TextQueryParams {
    std::optional<std::string> name;
    std::optional<std::int64_t> after_step;
    std::optional<std::int64_t> limit;
    std::optional<std::string> token;
};

}  // namespace

// Answers the run's text rows that storage returns for the filters, trimmed to `limit`, which is
// 100 when absent.
HandlerResult query_texts(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    TextQueryParams q;
    if (auto bad = http::QueryReader()
                       .field("name", q.name)
                       .field("after_step", q.after_step)
                       .field("limit", q.limit)
                       .field("token", q.token)
                       .decode(req)) {
        co_return *bad;
    }

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    // The lambda captures by reference, which holds because this coroutine waits on it before
    // returning.
    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_read(*state.auth, authorization, *run_id, q.token); !run) {
            return refusal(run.error());
        }
        // Sized first, so the room taken is for what is read and answered, before any of it is.
        auto size = state.storage->size_run_records(RunRecords::Texts, *run_id, q.name, q.after_step);
        if (!size) return internal_error(size.error(), "query_texts");
        // The room is sized for every matching row, so rows later dropped by the limit are still
        // counted in it.
        room = http::room_to_build(req, records_room(RunRecords::Texts, *size).total());
        if (!room) return http::Response::retry_later();
        // An absent name is passed here as an empty string, while the sizing call above got the
        // optional itself.
        auto rows = state.storage->query_texts(*run_id, q.name.value_or(""), q.after_step);
        if (!rows) return internal_error(rows.error(), "query_texts");
        // The limit counts as unsigned: a negative one keeps every row.
        const auto limit = static_cast<std::uint64_t>(q.limit.value_or(100));
        // With limit 5 and 8 rows, the first 5 are kept. With limit 0, the answer is an empty
        // array.
        if (rows->size() > limit) rows->resize(static_cast<std::size_t>(limit));
        return http::json_response(200, *rows);
    });
}

// Stores one text sample for a run the caller may write, and answers 201 with an empty body.
HandlerResult upload_text(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto body = http::read_json_body<CreateTextRequest>(req);
    if (!body) co_return body.error();

    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_write(*state.auth, authorization, *run_id); !run) {
            return refusal(run.error());
        }
        const TextRow row{*run_id, body->step, std::move(body->name), std::move(body->body)};
        // insert_texts takes a span; here it is a span of the single row.
        if (auto stored = state.storage->insert_texts(std::span(&row, 1)); !stored) {
            // InvalidOperation errors get their reply from storage_failure_response. Every other
            // kind is first logged with its diagnostic and the run id, and then
            // storage_error_answer picks the reply.
            if (stored.error().kind() == StorageError::Kind::InvalidOperation) {
                return storage_failure_response(stored.error(), "upload_text");
            }
            const std::string e = stored.error().diagnostic();
            log::error(kRoutesLog, "upload_text failed", {{"e", log::display(e)}, {"run_id", log::display(*run_id)}});
            return storage_error_answer(stored.error());
        }
        return http::Response::empty(201);
    });
}

}  // namespace routes
}  // namespace vondrik
