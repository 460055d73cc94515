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
#include <optional>
#include <string>
#include <vector>

namespace vondrik::routes {

namespace {

// Items whose access one trip to the pool checks: each check is a lookup or two.
constexpr std::size_t kChecksPerTrip = 64;

MetricQuery item_query(const MetricsQueryParams& item) {
    // Storage would thin a series to one point below 2 and hide that it holds more;
    // downsampling then refuses such an item.
    return MetricQuery{item.run_id, item.key, item.context, item.after_step,
                       std::max<std::uint64_t>(item.max_points.value_or(kDefaultMaxPoints), 2)};
}

enum class ItemRead { Written, Skipped, NoRoom, ThresholdTooSmall };

}  // namespace

HandlerResult batch_query_metrics(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto share = read_share_query(req);
    if (!share) co_return std::move(share.error());
    auto body = http::read_json_body<BatchQueryRequest>(req);
    if (!body) co_return std::move(body.error());
    const std::vector<MetricsQueryParams>& items = body->queries;

    // The items are worked through in many trips to the pool, an item's listing or read at a
    // time, so other requests take turns with a long batch. Between trips the batch ends when
    // its client has left (no one would read its answer) or the server stops.
    const auto ended = [&] {
        return (state.shutdown && state.shutdown->triggered()) || (req.client_gone && req.client_gone());
    };

    // Every item is checked before anything is read, so a refusal leaks no series.
    for (std::size_t from = 0; from < items.size(); from += kChecksPerTrip) {
        if (ended()) co_return http::Response::retry_later();
        auto refused = co_await run_blocking(state, [&]() -> std::optional<http::Response> {
            for (std::size_t i = from; i < std::min(items.size(), from + kChecksPerTrip); ++i) {
                auto access = require_run_read(*state.auth, authorization, items[i].run_id, share->token, req.span);
                if (!access) return refusal(access.error());
            }
            return std::nullopt;
        });
        if (refused) co_return std::move(*refused);
    }

    // Room for every item's answer and for the largest item's rows, from the series each covers:
    // their text stays until the answer is sent, their rows only while read. An item whose series
    // cannot be listed is left out, like one whose read fails.
    AnswerRoom needed{.answer = 2};
    std::vector<std::optional<std::uint64_t>> counted(items.size());  // the rows counted per item
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (ended()) co_return http::Response::retry_later();
        co_await run_blocking(state, [&] {
            const auto& item = items[i];
            const MetricQuery query = item_query(item);
            auto series = state.storage->list_metric_series(query);
            if (series) {
                counted[i] = add_batch_item_room(needed, *series, item, *query.max_points,
                                                 item.max_points.value_or(kDefaultMaxPoints));
            }
        });
    }
    const auto room = http::room_to_build(req, needed.total());
    if (!room) co_return http::Response::retry_later();
    // Room for rows stored between an item's listing and its read.
    std::vector<http::WriteBudget::Hold> unlisted;

    std::string out;
    out.reserve(needed.reserve());
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!counted[i]) continue;
        if (ended()) co_return http::Response::retry_later();
        const ItemRead read = co_await run_blocking(state, [&] {
            const auto& item = items[i];
            auto rows = state.storage->query_metrics(item_query(item));
            if (!rows) return ItemRead::Skipped;  // a failed item is left out of the answer
            if (const std::size_t more = unlisted_rows_room(*counted[i], rows->size()); more > 0) {
                auto hold = http::room_to_build(req, more);
                if (!hold) return ItemRead::NoRoom;
                unlisted.push_back(std::move(*hold));
            }
            if (out.size() > 1) out.push_back(',');
            if (!write_batch_item_series(out, *rows, item, item.max_points.value_or(kDefaultMaxPoints)))
                return ItemRead::ThresholdTooSmall;
            return ItemRead::Written;
        });
        if (read == ItemRead::NoRoom) co_return http::Response::retry_later();
        if (read == ItemRead::ThresholdTooSmall) co_return http::Response::empty(400);
    }
    out.push_back(']');
    fit_answer(out);
    co_return http::Response::json(200, std::move(out));
}

}  // namespace vondrik::routes
