/*
 * Checks each record type before it is written, refusing one the reader could not read back: a
 * required number that is not finite, or a JSON value nested past kJsonRecordValueMaxDepth. Each
 * overload returns a Json StorageError naming the first failing member, or nothing when the record
 * is writable; members are tested in the order each overload lists them.
 */
#include "core/json/json_writer.hpp"
#include "core/storage/file/record_files.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <span>
#include <utility>

namespace vondrik::file_store {

namespace {

using Number = std::pair<std::string_view, double>;

// The first member that is NaN or infinite is named and the rest are not looked at; an empty list
// passes.
std::optional<StorageError> non_finite(std::initializer_list<Number> members) {
    for (const auto& [name, value] : members) {
        if (!std::isfinite(value)) return StorageError::json(fmt::format("{} is not a finite number", name));
    }
    return std::nullopt;
}

// The limit itself is still accepted; only nesting past it is refused, with the limit quoted in
// the message.
std::optional<StorageError> too_deep(std::string_view name, const JsonValue& value) {
    if (json_depth_within(value, kJsonRecordValueMaxDepth)) return std::nullopt;
    return StorageError::json(fmt::format("{} nests deeper than {} levels", name, kJsonRecordValueMaxDepth));
}

}  // namespace

// created_at is tested before config and env, so a run failing both names only created_at.
std::optional<StorageError> unwritable(const RunMeta& r) {
    if (auto e = non_finite({{"created_at", r.created_at}})) return e;
    if (auto e = too_deep("config", r.config)) return e;
    return too_deep("env", r.env);
}

std::optional<StorageError> unwritable(const MetricRow& r) {
    return non_finite({{"wall_time", r.wall_time}, {"value", r.value}});
}

std::optional<StorageError> unwritable(const HistogramRow& r) {
    if (auto e = non_finite({{"wall_time", r.wall_time}, {"min", r.min}, {"max", r.max}, {"sum", r.sum},
                             {"sum_squares", r.sum_squares}})) {
        return e;
    }
    // Each limit is passed alone under one name, so the error says bucket_limits but not which
    // entry; an empty list of limits passes.
    for (const double limit : r.bucket_limits) {
        if (auto e = non_finite({{"bucket_limits", limit}})) return e;
    }
    return std::nullopt;
}

// Optional numbers that are not finite are written as null and read back as absent.
std::optional<StorageError> unwritable(const SummaryRow&) { return std::nullopt; }
std::optional<StorageError> unwritable(const TextRow&) { return std::nullopt; }
std::optional<StorageError> unwritable(const FigureRow&) { return std::nullopt; }

// As for runs, the time comes first and the data's depth second.
std::optional<StorageError> unwritable(const TableRow& r) {
    if (auto e = non_finite({{"created_at", r.created_at}})) return e;
    return too_deep("data", r.data);
}

std::optional<StorageError> unwritable(const MediaRow& r) { return non_finite({{"created_at", r.created_at}}); }
std::optional<StorageError> unwritable(const UserRow& r) { return non_finite({{"created_at", r.created_at}}); }
std::optional<StorageError> unwritable(const ApiToken& r) { return non_finite({{"created_at", r.created_at}}); }
std::optional<StorageError> unwritable(const ShareInfo& r) { return non_finite({{"created_at", r.created_at}}); }
std::optional<StorageError> unwritable(const ReportRow& r) { return non_finite({{"created_at", r.created_at}}); }

// When both times fail, created_at is the one named.
std::optional<StorageError> unwritable(const ExploreRow& r) {
    return non_finite({{"created_at", r.created_at}, {"updated_at", r.updated_at}});
}

std::optional<StorageError> unwritable(const RunDashboardRow& r) {
    return non_finite({{"created_at", r.created_at}, {"updated_at", r.updated_at}});
}

}  // namespace vondrik::file_store
