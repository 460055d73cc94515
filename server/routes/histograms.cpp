// GET /runs/{id}/histograms: a run's histograms as stored, optionally of one key and context,
// counted first and read within the room the count takes from the bound on answers.

#include "core/domain/record_json.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::routes {

namespace {

struct HistogramQueryParams {
    std::optional<std::string> key;
    std::optional<std::string> context;
    std::optional<std::string> token;
};

}  // namespace

HandlerResult list_histograms(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return std::move(run_id.error());
    HistogramQueryParams params;
    if (auto bad = http::QueryReader()
                       .field("key", params.key)
                       .field("context", params.context)
                       .field("token", params.token)
                       .decode(req)) {
        co_return std::move(*bad);
    }

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::vector<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto access = require_run_read(*state.auth, authorization, *run_id, params.token, req.span);
        if (!access) return refusal(access.error());
        // Counted first, so the room taken is for what is read and answered, before any of it is.
        auto counted = state.storage->count_histograms(*run_id, params.key, params.context);
        if (!counted) return internal_error(counted.error(), "list_histograms", req.span);
        const AnswerRoom needed = histogram_room(*counted);
        auto hold = http::room_to_build(req, needed.total());
        if (!hold) return http::Response::retry_later();
        room.push_back(std::move(*hold));
        auto rows = state.storage->query_histograms(*run_id, params.key, params.context);
        if (!rows) return internal_error(rows.error(), "list_histograms", req.span);
        // And room for records stored between the count and the read.
        HistogramCount read;
        for (const auto& row : *rows) read.add(row);
        const AnswerRoom held = histogram_room(read);
        if (held.total() > needed.total()) {
            auto more = http::room_to_build(req, held.total() - needed.total());
            if (!more) return http::Response::retry_later();
            room.push_back(std::move(*more));
        }
        std::string out;
        out.reserve(std::max(needed.reserve(), held.reserve()));
        write_json_list(out, *rows);
        std::vector<HistogramRow>().swap(*rows);
        fit_answer(out);
        return http::Response::json(200, std::move(out));
    });
}

}  // namespace vondrik::routes
