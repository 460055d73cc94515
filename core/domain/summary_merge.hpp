#pragma once

// How two summaries of one series make one: a process's summary of what it wrote, laid over the
// one stored, which may hold what another process (the server, a training script) wrote since.
// Backends merge this way at every upsert, so no writer moves a stored summary backwards.

#include "core/domain/records.hpp"

#include <string_view>

namespace vondrik {

// The texts of SummaryRow::direction.
inline constexpr std::string_view kSummaryMinimize = "min";
inline constexpr std::string_view kSummaryMaximize = "max";

// What a member absent from the later row leaves: the stored value (SQLite), or none (the file
// store, which replaces a summary whole).
enum class AbsentMember { Keeps, Clears };

// Lays `later` over `stored`: last (and user_val) from `later`; min and max the least and greatest
// of both (a NaN or absent value never wins); best with its step from `later` only when strictly
// better under the series' direction, so an equal value keeps the earlier step, and a best that
// is NaN (a series that began with NaN) stays. The stored direction holds once there is one. Rows
// without a direction on either side (none the summary tap writes) keep the older rule: `later`
// replaces each member it holds, and, where absent members clear, every member.
void merge_summary(SummaryRow& stored, const SummaryRow& later, AbsentMember absent = AbsentMember::Keeps);

}  // namespace vondrik
