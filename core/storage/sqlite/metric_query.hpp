#pragma once

// The statement texts of query_metrics, one per combination of the optional filters, so that
// every chart query reaches the (run_id, key, context, step) index instead of scanning metrics.

#include <string>

namespace vondrik::sqlite {

enum MetricFilter : unsigned {
    kFilterRun = 1,
    kFilterKey = 2,
    kFilterContext = 4,
    kFilterAfterStep = 8,
};

// Parameters: ?1 run_id, ?2 key, ?3 context, ?4 after_step (only those whose bit is set) and ?5
// the point limit. Each series (key, context) is numbered by step; a series longer than the limit
// keeps ranks 1, 1+s, 1+2s, ... with s = ceil(total / limit), and always its last point.
const std::string& metric_query_sql(unsigned filters);

}  // namespace vondrik::sqlite
