// POST /metrics:batch-query: several series, possibly of several runs, each optionally smoothed.

#include "server/auth/request_access.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_params.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/metrics_series.hpp"
#include "server/routes/share_query.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vondrik::routes {

namespace {

MetricQuery item_query(const MetricsQueryParams& item) {
    // Storage would thin a series to one point below 2 and hide that it holds more;
    // downsampling then refuses such an item.
    return MetricQuery{item.run_id, item.key, item.context, item.after_step,
                       std::max<std::uint64_t>(item.max_points.value_or(kDefaultMaxPoints), 2)};
}

}  // namespace

HandlerResult batch_query_metrics(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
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
        // Room for every item's answer and for the largest item's rows, from the series each
        // covers: their text stays until the answer is sent, their rows only while read. An item
        // whose series cannot be listed is left out, like one whose read fails.
        AnswerRoom needed{.answer = 2};
        std::vector<bool> listed;
        listed.reserve(body->queries.size());
        for (const auto& item : body->queries) {
            const MetricQuery query = item_query(item);
            auto series = state.storage->list_metric_series(query);
            listed.push_back(series.has_value());
            if (series) {
                add_batch_item_room(needed, *series, item, *query.max_points,
                                    item.max_points.value_or(kDefaultMaxPoints));
            }
        }
        const auto room = http::room_to_build(req, needed.total());
        if (!room) return http::Response::retry_later();
        std::string out;
        out.reserve(needed.reserve());
        out.push_back('[');
        bool first = true;
        for (std::size_t i = 0; i < body->queries.size(); ++i) {
            if (!listed[i]) continue;
            const auto& item = body->queries[i];
            auto rows = state.storage->query_metrics(item_query(item));
            if (!rows) continue;  // a failed item is left out of the answer
            if (!first) out.push_back(',');
            first = false;
            if (!write_batch_item_series(out, *rows, item, item.max_points.value_or(kDefaultMaxPoints)))
                return http::Response::empty(400);
        }
        out.push_back(']');
        return http::Response::json(200, std::move(out));
    });
}

}  // namespace vondrik::routes
