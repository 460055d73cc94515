// GET /metrics: every series of one run, downsampled, with recent answers served from the cache.

#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_params.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/metrics_series.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::routes {

namespace {

enum class Refusal { NoRoom, ThresholdTooSmall };
using Shaped = std::expected<std::string, Refusal>;

}  // namespace

HandlerResult query_metrics(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto params = read_metrics_query(req);
    if (!params) co_return std::move(params.error());

    auto access = co_await run_blocking(state, [&] {
        return require_run_read(*state.auth, authorization, params->run_id, params->token, req.span);
    });
    if (!access) co_return refusal(access.error());

    const std::uint64_t max_points = params->max_points.value_or(kDefaultMaxPoints);

    // A request that reads from a step on always sees storage.
    std::optional<std::string> cache_key;
    std::uint64_t cache_drops = 0;
    if (!params->after_step) {
        cache_key = LttbCache::make_key(params->run_id, params->key, params->context, max_points);
        std::optional<LttbCache::Answer> hit;
        {
            auto cache = co_await state.lttb_cache->lock();
            hit = cache->get(*cache_key);
            cache_drops = cache->drops();
        }
        if (hit) co_return http::Response::json(200, std::move(*hit));
    }

    // Storage thins each series to ten times the answer's size on its own, so narrowing to the
    // key and context there gives the same series as reading the whole run and filtering here,
    // without walking the other series.
    MetricQuery query;
    query.run_id = params->run_id;
    query.key = params->key;
    query.context = params->context;
    query.after_step = params->after_step;
    // max_points 0 would let storage thin a series to its last point and hide that it holds
    // more; it is refused like 1 when it does.
    query.max_points = std::max<std::uint64_t>(max_points, 1) * 10;
    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    // And room for rows stored between the listing and a read.
    std::vector<http::WriteBudget::Hold> unlisted;
    auto shaped = co_await run_blocking(state, [&]() -> StorageResult<Shaped> {
        // The series are listed with their sizes first, so the room taken is for what is read
        // and answered; then they are read one at a time, each turned into text before the next.
        auto series = state.storage->list_metric_series(query);
        if (!series) return std::unexpected(std::move(series.error()));
        const AnswerRoom needed = single_query_room(*series, *query.max_points, max_points);
        room = http::room_to_build(req, needed.total());
        if (!room) return Shaped(std::unexpected(Refusal::NoRoom));
        std::string out;
        out.reserve(needed.reserve());
        out.push_back('[');
        for (const auto& one : *series) {
            MetricQuery read = query;
            read.key = one.key;
            read.context = one.context;
            auto rows = state.storage->query_metrics(read);
            if (!rows) return std::unexpected(std::move(rows.error()));
            if (const std::size_t more = unlisted_rows_room(one.points, rows->size()); more > 0) {
                auto hold = http::room_to_build(req, more);
                if (!hold) return Shaped(std::unexpected(Refusal::NoRoom));
                unlisted.push_back(std::move(*hold));
            }
            if (!append_query_series(out, *rows, max_points)) return Shaped(std::unexpected(Refusal::ThresholdTooSmall));
        }
        out.push_back(']');
        fit_answer(out);
        return out;
    });
    if (!shaped) co_return internal_error(shaped.error(), "query_metrics", req.span);
    if (!*shaped) {
        co_return shaped->error() == Refusal::NoRoom ? http::Response::retry_later() : http::Response::empty(400);
    }

    if (cache_key) {
        // Not kept when the run was deleted meanwhile: the answer may hold its points.
        auto cache = co_await state.lttb_cache->lock();
        cache->set_unless_dropped(cache_drops, *cache_key, **shaped);
    }
    co_return http::Response::json(200, std::move(**shaped));
}

}  // namespace vondrik::routes
