#pragma once

// Turning stored metric rows into the series of the metric query answers: optional
// smoothing, LTTB downsampling and the point objects with their wall times, written straight
// as JSON text (a point as a JSON value tree would take several times its text).

#include "core/domain/records.hpp"
#include "server/routes/metrics_params.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vondrik::routes {

// A series of two or more points asked for with max_points 0 or 1: LTTB needs a threshold of at
// least 2. The handlers answer 400.
struct ThresholdTooSmall {};

// A float step back to its integer: truncated toward zero, saturating at the 64-bit bounds.
std::int64_t truncate_step(double step);

// GET /metrics, one series at a time: the rows of one key and context (as storage returned
// them) downsampled to at most max_points points, appended as a series object to the answer
// array begun in `out` ("[" and the series before it); nothing when there are no rows. The
// handler closes the array with "]".
std::expected<void, ThresholdTooSmall> append_query_series(std::string& out, std::span<const MetricRow> rows,
                                                           std::uint64_t max_points);

// One batch query item: all rows as one series (in storage order), smoothed when the item has
// ema_alpha, downsampled to at most max_points points. Appends the answer object
// {"context", "key", "points", "run_id"} to `out`, key and context null when the item has none;
// appends nothing when refused.
std::expected<void, ThresholdTooSmall> write_batch_item_series(std::string& out, std::span<const MetricRow> rows,
                                                               const MetricsQueryParams& item,
                                                               std::uint64_t max_points);

}  // namespace vondrik::routes
