// GET /runs/{id}/histograms: a run's histograms as stored, optionally of one key and context.

#include "core/domain/record_json.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/routes/handlers.hpp"

#include <optional>
#include <string>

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

    co_return co_await run_blocking(state, [&]() -> http::Response {
        auto access = require_run_read(*state.auth, authorization, *run_id, params.token, req.span);
        if (!access) return http::Response::empty(status_code(access.error()));
        auto rows = state.storage->query_histograms(*run_id, params.key, params.context);
        if (!rows) return internal_error(rows.error(), "list_histograms", req.span);
        return http::json_response(200, *rows);
    });
}

}  // namespace vondrik::routes
