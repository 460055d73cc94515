// Reports, explores, run dashboards and shares: one JSON array per kind at the root, in
// insertion order. Nothing here checks the runs or projects the records name. Reads walk the
// file a record at a time, holding only what they answer; writes rewrite it whole.

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/paging.hpp"
#include "core/storage/file/record_match.hpp"
#include "core/util/clock.hpp"
#include "core/util/random.hpp"

#include <algorithm>
#include <bit>

namespace vondrik {

using namespace file_store;

namespace {

// Inserts a copy of the row under a fresh id made of the prefix and a random number.
template <typename R>
auto insert_with_random_id(const R& row, std::string_view prefix) {
    // The lambda holds the row by reference, so it must run while the caller's row lives, as it
    // does when passed straight to change_collection. A row refused by unwritable fails before
    // anything is appended. Otherwise the id is overwritten after the push, so any id the caller
    // set is dropped, and the new id is the result.
    return [&row, prefix](std::vector<R>& records) -> StorageResult<std::string> {
        if (auto refused = unwritable(row)) return storage_failure(std::move(*refused));
        records.push_back(row);
        records.back().id = random_id(prefix);
        return *records.back().id;
    };
}

// Removes every record whose id matches. An id that no record has still succeeds and leaves the
// records as they were.
template <typename R>
auto erase_id(const std::string& id) {
    return [&id](std::vector<R>& records) -> StorageResult<void> {
        std::erase_if(records, with_id(id));
        return {};
    };
}

// The bytes of a record's text members, as the other stores size a page.
std::uint64_t held_bytes(const ReportRow& r) {
    // An absent id adds nothing, and numeric members are not counted. A report with no id, project
    // "p1" (2), title "Notes" (5) and a 100-byte body weighs 107.
    return r.id.value_or("").size() + r.project.size() + r.title.size() + r.body.size();
}
// Explores also count description, run_ids, chart_defs and config, each by its string length.
std::uint64_t held_bytes(const ExploreRow& e) {
    return e.id.value_or("").size() + e.project.size() + e.title.size() + e.description.size() + e.run_ids.size() +
           e.chart_defs.size() + e.config.size();
}

// The records and bytes of a page, read a record at a time and none of them kept.
template <JsonRecordType R, class Match>
StorageResult<RecordsSize> page_size(const std::filesystem::path& file, Match&& match,
                                     std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    // The callback keeps only two running totals, so sizing a page holds no records once the walk
    // has passed them.
    RecordsSize size;
    auto walked = walk_page<R>(file, match, limit, offset, [&](const R& record) {
        ++size.records;
        size.bytes += held_bytes(record);
    });
    if (!walked) return storage_failure(walked.error());
    return size;
}

// Each filter applies only when given, so with neither every report matches. With both given, both
// must hold.
bool report_matches(const ReportRow& r, const std::optional<std::string>& project, std::optional<std::int64_t> owner_id) {
    return (!project || r.project == *project) && (!owner_id || r.owner_id == owner_id);
}

// Here owner 0, not an absent value, means any owner. With owner_id 0 and no project every explore
// matches, while owner_id 7 keeps only owner 7's.
bool explore_matches(const ExploreRow& e, std::int64_t owner_id, const std::optional<std::string>& project) {
    return (owner_id == 0 || e.owner_id == owner_id) && (!project || e.project == *project);
}

// IEEE total order: -0.0 before +0.0.
std::int64_t total_order_key(double value) {
    // Non-negative doubles already order by their bits read as signed integers. For a negative
    // value the arithmetic shift gives all ones, and the unsigned shift by one turns that into a
    // mask of the low 63 bits; flipping those bits gives larger magnitudes smaller keys. +0.0 gets
    // key 0, while -0.0 (only the sign bit set) gets all ones, key -1.
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// ------------------------------------------------------------------------------------ reports

StorageResult<std::string> FileStorage::insert_report(const ReportRow& report) const {
    // The new report is appended to the end of the array, and its generated id, starting with
    // "report_", is returned.
    return change_collection<ReportRow>(kReportsFile, insert_with_random_id(report, "report_"));
}

StorageResult<void> FileStorage::update_report(const std::string& id, const std::string& title,
                                               const std::string& body) const {
    // Every report carrying the id gets the new title and body, and an unknown id is not an error.
    // Unlike explores and dashboards, no update time is set.
    return change_collection<ReportRow>(kReportsFile, [&](std::vector<ReportRow>& reports) -> StorageResult<void> {
        for (auto& r : reports) {
            if (r.id == id) r.title = title, r.body = body;
        }
        return {};
    });
}

StorageResult<void> FileStorage::delete_report(const std::string& id) const {
    return change_collection<ReportRow>(kReportsFile, erase_id<ReportRow>(id));
}

StorageResult<std::vector<ReportRow>> FileStorage::list_reports(const std::optional<std::string>& project,
                                                                std::optional<std::int64_t> owner_id,
                                                                std::optional<std::int64_t> limit,
                                                                std::optional<std::int64_t> offset) const {
    // An absent limit becomes kPageSize, so one call returns at most a default page unless a
    // larger limit is passed. The offset passes through as given.
    return read_page<ReportRow>(
        root_ / kReportsFile, [&](const ReportRow& r) { return report_matches(r, project, owner_id); },
        limit.value_or(kPageSize), offset);
}

StorageResult<std::int64_t> FileStorage::count_reports(const std::optional<std::string>& project,
                                                       std::optional<std::int64_t> owner_id) const {
    // Counts every matching report, ignoring paging, with the same filter as list_reports.
    return count_in_list_file<ReportRow>(root_ / kReportsFile,
                                         [&](const ReportRow& r) { return report_matches(r, project, owner_id); });
}

StorageResult<RecordsSize> FileStorage::size_reports(const std::optional<std::string>& project,
                                                     std::optional<std::int64_t> owner_id,
                                                     std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) const {
    // Uses the same filter and the same default limit as list_reports, so the totals describe the
    // page list_reports would return for these arguments.
    return page_size<ReportRow>(
        root_ / kReportsFile, [&](const ReportRow& r) { return report_matches(r, project, owner_id); },
        limit.value_or(kPageSize), offset);
}

StorageResult<std::optional<ReportRow>> FileStorage::get_report(const std::string& id) const {
    // An empty optional in the result means no report has the id. A read failure stays an error.
    return find_in_list_file<ReportRow>(root_ / kReportsFile, with_id(id));
}

// ----------------------------------------------------------------------------------- explores

StorageResult<std::string> FileStorage::insert_explore(const ExploreRow& explore) const {
    // Generated ids start with "explore_".
    return change_collection<ExploreRow>(kExploresFile, insert_with_random_id(explore, "explore_"));
}

StorageResult<void> FileStorage::update_explore(const std::string& id, const std::string& title,
                                                const std::string& description, const std::string& run_ids,
                                                const std::string& chart_defs, const std::string& config) const {
    return change_collection<ExploreRow>(kExploresFile, [&](std::vector<ExploreRow>& explores) -> StorageResult<void> {
        // The time is read once, before the loop, so every matching record gets the same
        // updated_at.
        const double now = now_ts();
        for (auto& e : explores) {
            if (e.id != id) continue;
            // All five text members are replaced whole; nothing is merged, so callers must pass
            // the unchanged values too.
            e.title = title;
            e.description = description;
            e.run_ids = run_ids;
            e.chart_defs = chart_defs;
            e.config = config;
            e.updated_at = now;
        }
        return {};
    });
}

StorageResult<void> FileStorage::delete_explore(const std::string& id) const {
    return change_collection<ExploreRow>(kExploresFile, erase_id<ExploreRow>(id));
}

StorageResult<std::vector<ExploreRow>> FileStorage::list_explores(std::int64_t owner_id,
                                                                  const std::optional<std::string>& project,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset) const {
    return read_page<ExploreRow>(
        root_ / kExploresFile, [&](const ExploreRow& e) { return explore_matches(e, owner_id, project); },
        limit.value_or(kPageSize), offset);
}

StorageResult<std::int64_t> FileStorage::count_explores(std::int64_t owner_id,
                                                        const std::optional<std::string>& project) const {
    return count_in_list_file<ExploreRow>(root_ / kExploresFile,
                                          [&](const ExploreRow& e) { return explore_matches(e, owner_id, project); });
}

StorageResult<RecordsSize> FileStorage::size_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                                      std::optional<std::int64_t> limit,
                                                      std::optional<std::int64_t> offset) const {
    // Mirrors the filter and default limit of list_explores, so it sizes that same page.
    return page_size<ExploreRow>(
        root_ / kExploresFile, [&](const ExploreRow& e) { return explore_matches(e, owner_id, project); },
        limit.value_or(kPageSize), offset);
}

StorageResult<std::optional<ExploreRow>> FileStorage::get_explore(const std::string& id) const {
    return find_in_list_file<ExploreRow>(root_ / kExploresFile, with_id(id));
}

// ----------------------------------------------------------------------------- run dashboards

StorageResult<std::string> FileStorage::insert_run_dashboard(const RunDashboardRow& dashboard) const {
    // Generated ids start with "dash_".
    return change_collection<RunDashboardRow>(kRunDashboardsFile, insert_with_random_id(dashboard, "dash_"));
}

StorageResult<void> FileStorage::update_run_dashboard(const std::string& id, const std::string& title,
                                                      const std::string& layout) const {
    return change_collection<RunDashboardRow>(kRunDashboardsFile,
                                              [&](std::vector<RunDashboardRow>& dashboards) -> StorageResult<void> {
        // One time stamp serves every match, as in update_explore.
        const double now = now_ts();
        for (auto& d : dashboards) {
            if (d.id == id) d.title = title, d.layout = layout, d.updated_at = now;
        }
        return {};
    });
}

StorageResult<void> FileStorage::delete_run_dashboard(const std::string& id) const {
    return change_collection<RunDashboardRow>(kRunDashboardsFile, erase_id<RunDashboardRow>(id));
}

StorageResult<RecordsSize> FileStorage::size_run_dashboards(const std::string& run_id) const {
    RecordsSize size;
    auto walked = walk_list_file<RunDashboardRow>(root_ / kRunDashboardsFile, [&](const RunDashboardRow& d) {
        // Filters on run_id over the whole file with no paging, like list_run_dashboards, which
        // also returns every dashboard of the run.
        if (d.run_id != run_id) return;
        ++size.records;
        // The byte count is written out here rather than taken from held_bytes: id (an absent one
        // adds nothing), run_id, title and layout.
        size.bytes += d.id.value_or("").size() + d.run_id.size() + d.title.size() + d.layout.size();
    });
    if (!walked) return storage_failure(walked.error());
    return size;
}

StorageResult<std::vector<RunDashboardRow>> FileStorage::list_run_dashboards(const std::string& run_id) const {
    // With no limit and no offset, every dashboard of the run is read before sorting, because the
    // order wanted is not the file order.
    auto dashboards = read_page<RunDashboardRow>(
        root_ / kRunDashboardsFile, [&](const RunDashboardRow& d) { return d.run_id == run_id; }, std::nullopt,
        std::nullopt);
    if (!dashboards) return storage_failure(dashboards.error());
    // Oldest first; equal times by id, an absent id first.
    std::ranges::stable_sort(*dashboards, [](const RunDashboardRow& a, const RunDashboardRow& b) {
        // created_at is compared through total_order_key rather than with <, so NaNs and signed
        // zeros still give a consistent order the sort can rely on. Records equal in both time and
        // id keep their file order.
        const auto ta = total_order_key(a.created_at);
        const auto tb = total_order_key(b.created_at);
        if (ta != tb) return ta < tb;
        return a.id < b.id;
    });
    return dashboards;
}

StorageResult<std::optional<RunDashboardRow>> FileStorage::get_run_dashboard(const std::string& id) const {
    return find_in_list_file<RunDashboardRow>(root_ / kRunDashboardsFile, with_id(id));
}

// ------------------------------------------------------------------------------------- shares

StorageResult<void> FileStorage::create_share(const std::string& token, const std::string& resource_type,
                                              const std::string& resource_id,
                                              std::optional<double> expires_at) const {
    return change_collection<ShareInfo>(kSharesFile, [&](std::vector<ShareInfo>& shares) -> StorageResult<void> {
        // A token already present fails with invalid_operation and nothing is appended, so this
        // call never adds a second share with that token.
        if (std::ranges::any_of(shares, with_token(token))) {
            return storage_failure(StorageError::invalid_operation("share token already exists"));
        }
        // created_at is stamped now. expires_at is kept as given, and an absent one means the
        // share has no expiry.
        shares.push_back(ShareInfo{token, resource_type, resource_id, now_ts(), expires_at});
        return {};
    });
}

StorageResult<std::optional<ShareTarget>> FileStorage::get_share(const std::string& token) const {
    auto share = find_in_list_file<ShareInfo>(root_ / kSharesFile, with_token(token));
    // Read failures stay errors. An absent token gives an empty optional rather than an error.
    if (!share) return storage_failure(share.error());
    if (!*share) return std::nullopt;
    // The local share is consumed and its strings are moved into the target. Expiry is passed on,
    // not judged here, so an expired share is still returned until delete_expired_shares removes
    // it.
    return ShareTarget{std::move((*share)->resource_type), std::move((*share)->resource_id), (*share)->expires_at};
}

StorageResult<std::vector<ShareInfo>> FileStorage::list_shares(std::optional<std::int64_t> limit,
                                                               std::optional<std::int64_t> offset) const {
    return read_page<ShareInfo>(
        root_ / kSharesFile, [](const ShareInfo&) { return true; }, limit.value_or(kPageSize), offset);
}

StorageResult<std::int64_t> FileStorage::count_shares() const {
    return count_in_list_file<ShareInfo>(root_ / kSharesFile, [](const ShareInfo&) { return true; });
}

StorageResult<void> FileStorage::delete_share(const std::string& token) const {
    return change_collection<ShareInfo>(kSharesFile, [&](std::vector<ShareInfo>& shares) -> StorageResult<void> {
        // Removes all shares with the token. A missing token still succeeds.
        std::erase_if(shares, with_token(token));
        return {};
    });
}

StorageResult<void> FileStorage::update_share_expiry(const std::string& token, std::optional<double> expires_at) const {
    return change_collection<ShareInfo>(kSharesFile, [&](std::vector<ShareInfo>& shares) -> StorageResult<void> {
        for (auto& s : shares) {
            // An absent expires_at makes the share permanent, so delete_expired_shares no longer
            // removes it.
            if (s.token == token) s.expires_at = expires_at;
        }
        return {};
    });
}

StorageResult<std::uint64_t> FileStorage::delete_expired_shares() const {
    // The time is read once, before the collection is changed, so one call judges every share
    // against the same instant.
    const double now = now_ts();
    return change_collection<ShareInfo>(kSharesFile, [&](std::vector<ShareInfo>& shares) -> StorageResult<std::uint64_t> {
        // A share expires once now reaches its expiry: expires_at 100.0 with now 100.0 is removed.
        // Shares without an expiry stay, and the number removed is the result.
        return std::erase_if(shares, [&](const ShareInfo& s) { return s.expires_at && *s.expires_at <= now; });
    });
}

}  // namespace vondrik
