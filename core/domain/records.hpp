#pragma once

// The records every part of the system exchanges: storage parameters and results,
// file-store contents and many HTTP bodies. Plain values; members in declared order,
// which is also their order in the JSON form.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vondrik {

// A JSON document held as a tree. Objects keep their members ordered by the names' bytes
// and numbers keep unsigned / signed / float apart.
using JsonValue = nlohmann::json;

// The stamp of a run stored before runs were stamped.
inline std::int64_t unstamped_run() { return 0; }

struct RunMeta {
    std::string run_id;
    std::string project;
    std::optional<std::string> group_name;
    std::optional<std::string> name;
    std::string state;
    JsonValue config;
    JsonValue env;
    std::optional<std::string> git_commit;
    std::optional<std::string> sweep_id;
    double created_at = 0.0;
    std::optional<double> heartbeat_at;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> owner_id;
    // Given by storage each time a run is stored under an id that holds none: random (the test
    // double counts), so a run deleted and created again under its id is told from the old one.
    // 0 for runs stored before stamps were given. Ignored by every write of a run.
    std::int64_t stamp = unstamped_run();

    bool operator==(const RunMeta&) const = default;
};

struct MetricRow {
    std::string run_id;
    std::int64_t step = 0;
    double wall_time = 0.0;
    std::string key;
    std::string context;
    double value = 0.0;

    bool operator==(const MetricRow&) const = default;
};

struct HistogramRow {
    std::string run_id;
    std::int64_t step = 0;
    double wall_time = 0.0;
    std::string key;
    std::string context;
    std::vector<double> bucket_limits;
    std::vector<std::int64_t> bucket_counts;
    double min = 0.0;
    double max = 0.0;
    std::int64_t num = 0;
    double sum = 0.0;
    double sum_squares = 0.0;

    bool operator==(const HistogramRow&) const = default;
};

struct SummaryRow {
    std::string run_id;
    std::string key;
    std::string context;
    std::optional<double> last;
    std::optional<double> best;
    std::optional<std::int64_t> best_step;
    std::optional<double> min_val;
    std::optional<double> max_val;
    std::optional<double> user_val;
    // The direction its best was taken under, "min" or "max", fixed when the series started;
    // none in rows stored before directions were kept.
    std::optional<std::string> direction;

    bool operator==(const SummaryRow&) const = default;
};

struct TextRow {
    std::string run_id;
    std::int64_t step = 0;
    std::string name;
    std::string body;

    bool operator==(const TextRow&) const = default;
};

struct FigureRow {
    std::string run_id;
    std::int64_t step = 0;
    std::string name;
    std::string kind;
    std::string body;

    bool operator==(const FigureRow&) const = default;
};

struct TableRow {
    std::optional<std::int64_t> id;
    std::string run_id;
    std::int64_t step = 0;
    std::string name;
    std::vector<std::string> columns;
    JsonValue data;
    std::int64_t row_count = 0;
    double created_at = 0.0;

    bool operator==(const TableRow&) const = default;
};

struct MediaRow {
    std::optional<std::int64_t> id;
    std::string run_id;
    std::int64_t step = 0;
    std::string name;
    std::string kind;
    std::string ext;
    std::string hash;
    std::string file_path;
    std::int64_t size = 0;
    double created_at = 0.0;

    bool operator==(const MediaRow&) const = default;
};

// The text a user's theme holds when none was stored.
inline std::string default_theme_json() { return "{}"; }

struct UserRow {
    std::optional<std::int64_t> id;
    std::string username;
    std::string password;  // the stored hash, never the password itself
    std::string role;
    double created_at = 0.0;
    std::string theme = default_theme_json();

    bool operator==(const UserRow&) const = default;
};

struct ApiToken {
    std::string token;
    std::int64_t user_id = 0;
    std::optional<std::string> name;
    double created_at = 0.0;
    std::optional<double> expires_at;

    bool operator==(const ApiToken&) const = default;
};

struct ShareInfo {
    std::string token;
    std::string resource_type;
    std::string resource_id;
    double created_at = 0.0;
    std::optional<double> expires_at;

    bool operator==(const ShareInfo&) const = default;
};

struct ReportRow {
    std::optional<std::string> id;
    std::optional<std::int64_t> owner_id;
    std::string project;
    std::string title;
    std::string body;
    double created_at = 0.0;

    bool operator==(const ReportRow&) const = default;
};

// run_ids, chart_defs and config are JSON texts: stored and sent as strings, never parsed here.
struct ExploreRow {
    std::optional<std::string> id;
    std::int64_t owner_id = 0;
    std::string project;
    std::string title;
    std::string description;
    std::string run_ids;
    std::string chart_defs;
    std::string config;
    double created_at = 0.0;
    double updated_at = 0.0;

    bool operator==(const ExploreRow&) const = default;
};

struct RunDashboardRow {
    std::optional<std::string> id;
    std::string run_id;
    std::string title;
    std::string layout;  // JSON text
    double created_at = 0.0;
    double updated_at = 0.0;

    bool operator==(const RunDashboardRow&) const = default;
};

}  // namespace vondrik
