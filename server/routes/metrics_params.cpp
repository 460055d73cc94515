/*
 * Reads GET /metrics's query string into MetricsQueryParams, binding each named parameter to its
 * field through the query reader and passing that reader's error response back unchanged.
 */
#include "server/routes/metrics_params.hpp"

#include "server/http/extract.hpp"

namespace vondrik::routes {

std::expected<MetricsQueryParams, http::Response> read_metrics_query(const http::Request& req) {
    MetricsQueryParams p;
    auto bad = http::QueryReader()
                   .field("run_id", p.run_id)
                   .field("key", p.key)
                   .field("context", p.context)
                   .field("after_step", p.after_step)
                   .field("max_points", p.max_points)
                   .field("ema_alpha", p.ema_alpha)
                   .field("token", p.token)
                   .decode(req);
    if (bad) return std::unexpected(std::move(*bad));
    // Checked here because query_metrics multiplies max_points by ten for storage; an absent
    // max_points skips the check and later takes the default.
    if (p.max_points && *p.max_points > kMaxSingleQueryMaxPoints) {
        return std::unexpected(http::Response::empty(400));
    }
    return p;
}

}  // namespace vondrik::routes
