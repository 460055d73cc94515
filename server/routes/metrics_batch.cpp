// POST /metrics:batch-query: several series, possibly of several runs, each optionally smoothed.

#include "server/auth/access.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_params.hpp"
#include "server/routes/metrics_series.hpp"
#include "server/routes/share_query.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vondrik::routes {

HandlerResult batch_query_metrics(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = req.headers.get("authorization");
    auto share = read_share_query(req);
    if (!share) co_return std::move(share.error());
    auto body = http::read_json_body<BatchQueryRequest>(req);
    if (!body) co_return std::move(body.error());

    // The items are handled one after another; the whole request is one trip to the pool.
    co_return co_await run_blocking(state, [&]() -> http::Response {
        // Every item is checked before anything is read, so a refusal leaks no series.
        for (const auto& item : body->queries) {
            auto access = require_run_read(*state.auth, authorization, item.run_id, share->token, req.span);
            if (!access) return http::Response::empty(status_code(access.error()));
        }
        // Room for every item's points: their text stays until the answer is sent.
        std::size_t estimate = 0;
        for (const auto& item : body->queries) {
            const std::size_t more = build_estimate(item.max_points.value_or(kDefaultMaxPoints));
            estimate = more > SIZE_MAX - estimate ? SIZE_MAX : estimate + more;
        }
        const auto room = http::room_to_build(req, estimate);
        if (!room) return http::Response::retry_later();
        std::string out;
        out.push_back('[');
        bool first = true;
        for (const auto& item : body->queries) {
            const std::uint64_t max_points = item.max_points.value_or(kDefaultMaxPoints);
            // Storage would thin a series to one point below 2 and hide that it holds more;
            // downsampling then refuses such an item.
            MetricQuery query{item.run_id, item.key, item.context, item.after_step,
                              std::max<std::uint64_t>(max_points, 2)};
            auto rows = state.storage->query_metrics(query);
            if (!rows) continue;  // a failed item is left out of the answer
            if (!first) out.push_back(',');
            first = false;
            if (!write_batch_item_series(out, *rows, item, max_points)) return http::Response::empty(400);
        }
        out.push_back(']');
        return http::Response::json(200, std::move(out));
    });
}

}  // namespace vondrik::routes
