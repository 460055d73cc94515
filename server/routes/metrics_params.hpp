#pragma once

// The parameters of one metric series query: the query string of GET /metrics and each item of
// the batch query's body.

#include "core/json/json_binder.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::routes {

struct MetricsQueryParams {
    std::string run_id;
    std::optional<std::string> key;
    std::optional<std::string> context;
    std::optional<std::int64_t> after_step;
    std::optional<std::uint64_t> max_points;
    std::optional<double> ema_alpha;  // the batch query smooths with it; GET /metrics ignores it
    std::optional<std::string> token;  // read from the query string; unused in a batch item
};

struct BatchQueryRequest {
    std::vector<MetricsQueryParams> queries;
};

inline constexpr std::uint64_t kDefaultMaxPoints = 1000;
// GET /metrics lets storage keep ten times the points it answers, so the tenfold must fit.
inline constexpr std::uint64_t kMaxSingleQueryMaxPoints = std::numeric_limits<std::uint64_t>::max() / 10;

// Reads GET /metrics's query string: 400 for a missing run_id, a repeated parameter or a value
// that does not parse (with the query reader's text), and with an empty body for a max_points
// whose tenfold does not fit in 64 bits.
std::expected<MetricsQueryParams, http::Response> read_metrics_query(const http::Request& req);

}  // namespace vondrik::routes

namespace vondrik {

template <>
struct JsonRecord<routes::MetricsQueryParams> {
    static constexpr std::string_view name = "MetricsQueryParams";
    static constexpr auto fields = std::to_array({
        json_field<&routes::MetricsQueryParams::run_id>("run_id"),
        json_field<&routes::MetricsQueryParams::key>("key"),
        json_field<&routes::MetricsQueryParams::context>("context"),
        json_field<&routes::MetricsQueryParams::after_step>("after_step"),
        json_field<&routes::MetricsQueryParams::max_points>("max_points"),
        json_field<&routes::MetricsQueryParams::ema_alpha>("ema_alpha"),
        json_field<&routes::MetricsQueryParams::token>("token"),
    });
};

template <>
struct JsonRecord<routes::BatchQueryRequest> {
    static constexpr std::string_view name = "BatchQueryRequest";
    static constexpr auto fields = std::to_array({
        json_field<&routes::BatchQueryRequest::queries>("queries"),
    });
};

}  // namespace vondrik
