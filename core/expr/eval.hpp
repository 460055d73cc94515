#pragma once

#include "core/domain/records.hpp"

#include <map>
#include <string>
#include <string_view>

namespace vondrik::expr {

// Last values of a run's metric series keyed "<key>/<context>" (the context may be empty).
using SummaryValues = std::map<std::string, double, std::less<>>;

// True when the run passes the filter text. A text that does not parse passes every run.
bool eval_run_filter_with_summary(const RunMeta& run, std::string_view text,
                                  const SummaryValues& summary);

}  // namespace vondrik::expr
