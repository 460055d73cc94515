/*
 * Turns decoded envelopes into storage rows. A "metric" envelope gives one row per numeric payload
 * entry, and a "histogram" envelope gives at most one row, named by its smallest non-reserved key,
 * with its lists and summary numbers taken from the reserved entries. Missing or ill-typed values
 * become zero or empty instead of failing, and a non-finite wall time is replaced by the arrival
 * time. visit_series_names walks the same names in the same order without building rows.
 */
#include "core/ingest/convert.hpp"

#include "core/util/clock.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vondrik {

namespace {

using ValueType = JsonValue::value_t;

// A client clock that yields NaN or infinity would make the whole batch unstorable after the
// client was already told it was accepted, so such points are stamped with the arrival time.
double usable_wall_time(double wall_time) { return std::isfinite(wall_time) ? wall_time : now_ts(); }

// All three JSON number kinds widen to double, so integers past 2^53 may be rounded. Null, arrays
// and every other kind give nullopt, which callers use to skip the entry or fall back to zero.
std::optional<double> as_double(const JsonValue& v) {
    switch (v.type()) {
        case ValueType::number_float: return v.get<double>();
        case ValueType::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case ValueType::number_integer: return static_cast<double>(v.get<std::int64_t>());
        default: return std::nullopt;
    }
}

double number_or_zero(const EnvelopePayload& payload, const std::string& name) {
    const auto it = payload.find(name);
    if (it == payload.end()) return 0.0;
    return as_double(it->second).value_or(0.0);
}

// Only integer kinds count. A float such as 3.0 gives 0 rather than being truncated, and an
// unsigned value above the int64 maximum also gives 0.
std::int64_t count_or_zero(const EnvelopePayload& payload, const std::string& name) {
    const auto it = payload.find(name);
    if (it == payload.end()) return 0;
    const JsonValue& v = it->second;
    if (v.type() == ValueType::number_integer) return v.get<std::int64_t>();
    if (v.type() == ValueType::number_unsigned) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return 0;
}

// The entry as a list of numbers, or empty when it is missing, not an array, or holds anything
// that is not a number.
std::vector<double> number_list(const EnvelopePayload& payload, const std::string& name) {
    const auto it = payload.find(name);
    if (it == payload.end() || !it->second.is_array()) return {};
    std::vector<double> out;
    out.reserve(it->second.size());
    for (const auto& element : it->second) {
        const auto d = as_double(element);
        // A single non-number, such as a null the decoder kept, empties the whole list instead of
        // leaving a gap, so no element shifts out of its bucket position.
        if (!d) return {};
        out.push_back(*d);
    }
    return out;
}

// Nearest integer, halves away from zero, clamped to the 64-bit range; NaN becomes 0.
std::int64_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // 2^63 is the first double past the int64 range and casting it would overflow, so for example
    // 1e19 clamps to the maximum. The lower test includes -2^63 itself, which gives the same
    // minimum.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Counts that never decrease are cumulative, unless `num` shows them per bucket: they add up to
// it while the last does not reach it (cumulative counts end at the total).
bool cumulative_counts(const std::vector<double>& counts, std::int64_t num) {
    if (counts.size() < 2) return false;
    double sum = counts[0];
    for (std::size_t k = 1; k < counts.size(); ++k) {
        // Written as a negated >= so that a NaN count also makes the list per bucket.
        if (!(counts[k] >= counts[k - 1])) return false;
        sum += counts[k];
    }
    const auto total = static_cast<double>(num);
    // Example: counts {1,2,3} with num 6 sum to 6 and end at 3, so they are read as per bucket.
    // Counts {1,3,6} with num 6 sum to 10, so they are read as cumulative.
    return !(sum == total && counts.back() != total);
}

std::vector<std::int64_t> bucket_counts(const std::vector<double>& counts, std::int64_t num) {
    const bool cumulative = cumulative_counts(counts, num);
    std::vector<std::int64_t> out;
    out.reserve(counts.size());
    if (cumulative) {
        double previous = 0.0;
        for (double c : counts) {
            // Differences of successive counts are clamped at zero, so {1,3,6} becomes {1,2,3}.
            out.push_back(round_saturating(std::max(c - previous, 0.0)));
            previous = c;
        }
    } else {
        for (double c : counts) out.push_back(round_saturating(c));
    }
    return out;
}

constexpr std::array<std::string_view, 7> kReserved = {"min", "max", "num", "sum", "sum_squares", "bucket_limits",
                                                       "bucket_counts"};

bool is_reserved(std::string_view name) {
    return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

// The payload map is ordered, so a histogram's naming entry is its smallest non-reserved key.
EnvelopePayload::const_iterator naming_entry(const EnvelopePayload& payload) {
    // Answers end() when every key is reserved, and callers then visit or build nothing.
    return std::find_if(payload.begin(), payload.end(), [](const auto& entry) { return !is_reserved(entry.first); });
}

}  // namespace

std::pair<std::string_view, std::string_view> split_key_context(std::string_view name) {
    const auto slash = name.rfind('/');
    // Example: "a/b/loss" gives key "loss" and context "a/b". A trailing slash, as in "loss/",
    // gives an empty key.
    if (slash == std::string_view::npos) return {name, std::string_view()};
    return {name.substr(slash + 1), name.substr(0, slash)};
}

std::pair<std::string, std::string> parse_key_context(std::string_view name) {
    const auto [key, context] = split_key_context(name);
    return {std::string(key), std::string(context)};
}

bool visit_series_names(const Envelope& envelope, const std::function<bool(std::string_view name)>& visit) {
    if (envelope.kind == "metric") {
        for (const auto& [name, value] : envelope.payload) {
            // Only numeric entries are visited, which matches the entries append_envelope_metrics
            // skips. The order is the map's key order, which is also the row order.
            if (as_double(value) && !visit(name)) return false;
        }
    } else if (envelope.kind == "histogram") {
        const auto naming = naming_entry(envelope.payload);
        if (naming != envelope.payload.end() && !visit(naming->first)) return false;
    }
    return true;
}

std::vector<MetricRow> envelope_to_metrics(const Envelope& envelope) {
    std::vector<MetricRow> rows;
    append_envelope_metrics(envelope, rows);
    return rows;
}

void append_envelope_metrics(const Envelope& envelope, std::vector<MetricRow>& rows) {
    if (envelope.kind != "metric") return;
    // Computed once per envelope, so every row of one envelope shares the same stamp even when
    // now_ts supplies it.
    const double wall_time = usable_wall_time(envelope.wall_time);
    for (const auto& [name, value] : envelope.payload) {
        const auto number = as_double(value);
        if (!number) continue;
        auto [key, context] = parse_key_context(name);
        rows.push_back(MetricRow{envelope.run_id, envelope.step, wall_time, std::move(key), std::move(context), *number});
    }
}

std::vector<HistogramRow> envelope_to_histograms(const Envelope& envelope) {
    std::vector<HistogramRow> rows;
    if (envelope.kind != "histogram") return rows;
    const auto& payload = envelope.payload;
    const auto naming = naming_entry(payload);
    if (naming == payload.end()) return rows;

    HistogramRow row;
    row.run_id = envelope.run_id;
    row.step = envelope.step;
    row.wall_time = usable_wall_time(envelope.wall_time);
    std::tie(row.key, row.context) = parse_key_context(naming->first);
    row.bucket_limits = number_list(payload, "bucket_limits");
    row.num = count_or_zero(payload, "num");
    // num is read first because the cumulative test compares the counts against it.
    row.bucket_counts = bucket_counts(number_list(payload, "bucket_counts"), row.num);
    row.min = number_or_zero(payload, "min");
    row.max = number_or_zero(payload, "max");
    row.sum = number_or_zero(payload, "sum");
    row.sum_squares = number_or_zero(payload, "sum_squares");
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace vondrik
