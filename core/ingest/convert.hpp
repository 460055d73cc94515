#pragma once

// Turning decoded envelopes into the rows storage keeps. Nothing here fails: values that do not
// fit are dropped or replaced by defaults.

#include "core/domain/records.hpp"
#include "core/ingest/envelope.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrik {

// Splits a logged metric name at its last "/" into (key, context); without "/" the context is
// empty. Stored keys therefore never contain "/".
std::pair<std::string, std::string> parse_key_context(std::string_view name);
// The same split, viewing into `name`.
std::pair<std::string_view, std::string_view> split_key_context(std::string_view name);

// The logged names of the series the envelope's rows go to, in row order, without building the
// rows: each numeric entry of a "metric" envelope, the naming entry of a "histogram" envelope.
// Stops at the first name for which `visit` answers false, and answers false then.
bool visit_series_names(const Envelope& envelope, const std::function<bool(std::string_view name)>& visit);

// One row per numeric payload entry of a "metric" envelope; nothing for any other kind.
std::vector<MetricRow> envelope_to_metrics(const Envelope& envelope);
// The same rows appended to `rows`, for callers that keep one list from batch to batch.
void append_envelope_metrics(const Envelope& envelope, std::vector<MetricRow>& rows);

// At most one row for a "histogram" envelope, named by its first (smallest) non-reserved key.
std::vector<HistogramRow> envelope_to_histograms(const Envelope& envelope);

}  // namespace vondrik
