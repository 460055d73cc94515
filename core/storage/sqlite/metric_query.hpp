#pragma once

// query_metrics: the points of the selected series, each series (key, context) thinned to about
// `limit` points. A series of n points longer than the limit keeps the points of ranks 1, 1+s,
// 1+2s, ... (ranked by step) with s = ceil(n / limit), and always its last point; a limit of 0
// keeps only the last point. The answer is ordered by step.

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/split_thinning.hpp"
#include "core/storage/storage.hpp"

#include <cstdint>
#include <vector>

namespace vondrik::sqlite {

// `conn` is the caller's pooled connection; long series of one run are walked on several
// connections of `pool` at once.
StorageResult<std::vector<MetricRow>> query_thinned_metrics(Connection& conn, const ConnectionPool& pool,
                                                            const MetricQuery& query, std::int64_t limit,
                                                            const ScanTuning& tuning);

// list_metric_series: the selected series with their numbers of points (up to max_points + 1),
// counted on the index.
StorageResult<std::vector<MetricSeriesCount>> count_metric_series(Connection& conn, const MetricQuery& query);

enum MetricFilter : unsigned {
    kFilterRun = 1,
    kFilterKey = 2,
    kFilterContext = 4,
    kFilterAfterStep = 8,
};

// The statement that ranks and thins inside the database, one text per combination of the
// filters present (parameters ?1 run_id, ?2 key, ?3 context, ?4 after_step, ?5 the limit).
// Used for queries over every run, whose series span runs and so follow no index order.
const std::string& metric_query_sql(unsigned filters);

}  // namespace vondrik::sqlite
