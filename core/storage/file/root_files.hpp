#pragma once

// The files at the root of a data directory. Their names begin with "_", which no project may.

#include "core/storage/file/file_io.hpp"

#include <string_view>

namespace vondrik::file_store {

inline constexpr std::string_view kCounterFile = "_seq.json";
inline constexpr std::string_view kUsersFile = "_users.json";
inline constexpr std::string_view kApiTokensFile = "_api_tokens.json";
inline constexpr std::string_view kReportsFile = "_reports.json";
inline constexpr std::string_view kExploresFile = "_explores.json";
inline constexpr std::string_view kRunDashboardsFile = "_run_dashboards.json";
inline constexpr std::string_view kSharesFile = "_shares.json";

// A run being deleted: its directory is first moved to _deleting/<run_id>, out of every scan's
// sight in one rename, and its files are removed there. While that directory stands the id is
// reserved, also across a crash; what a crash left is finished at the next start.
inline constexpr std::string_view kDeletingDir = "_deleting";

// What each project's owner is, so that the check of a run write reads no run file: the owner
// record _projects/<project>/owner.json names the project's oldest owned run and holds the stamps
// of the project directory and of that run's directory as it was written. A record whose stamps
// no longer match (runs added or removed by an older program) is rebuilt from the run files.
inline constexpr std::string_view kProjectsDir = "_projects";
inline constexpr std::string_view kOwnerFile = "owner.json";

// The files of a run directory.
inline constexpr std::string_view kRunFile = "run.json";
inline constexpr std::string_view kMetricsDir = "metrics";
inline constexpr std::string_view kHistogramsDir = "histograms";
inline constexpr std::string_view kSummaryDir = "summary";
inline constexpr std::string_view kTextsDir = "texts";
inline constexpr std::string_view kFiguresDir = "figures";
inline constexpr std::string_view kTablesDir = "tables";
inline constexpr std::string_view kMediaDir = "media";

}  // namespace vondrik::file_store
