// Share links, reports, saved explores and per-run dashboards.

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/random.hpp"

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// created_at is stamped by create_share from now_ts(). expires_at may be NULL, and such a share is
// never removed by kDeleteExpiredShares.
constexpr std::string_view kCreateShare =
    "INSERT INTO shares (token, resource_type, resource_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)";
// Its columns and their order differ from kListShares (no token, no created_at), so get_share
// reads them with its own lambda instead of read_share.
constexpr std::string_view kGetShare = "SELECT resource_type, resource_id, expires_at FROM shares WHERE token = ?";
// Newest first. The numbered placeholders ?1 and ?2 are the limit and the offset, bound in that
// order.
constexpr std::string_view kListShares =
    "SELECT token, resource_type, resource_id, created_at, expires_at FROM shares ORDER BY created_at DESC "
    "LIMIT ?1 OFFSET ?2";
constexpr std::string_view kCountShares = "SELECT COUNT(*) FROM shares";
constexpr std::string_view kDeleteShare = "DELETE FROM shares WHERE token = ?";
constexpr std::string_view kUpdateShareExpiry = "UPDATE shares SET expires_at = ? WHERE token = ?";
// The comparison is strict, so a share whose expires_at equals the bound time survives this sweep.
// Rows with a NULL expiry are always kept.
constexpr std::string_view kDeleteExpiredShares = "DELETE FROM shares WHERE expires_at IS NOT NULL AND expires_at < ?";

constexpr std::string_view kInsertReport =
    "INSERT INTO reports (id, owner_id, project, title, body, created_at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetReport =
    "SELECT id, owner_id, project, title, body, created_at FROM reports WHERE id = ?";
constexpr std::string_view kUpdateReport = "UPDATE reports SET title = ?, body = ? WHERE id = ?";
constexpr std::string_view kDeleteReport = "DELETE FROM reports WHERE id = ?";
// Each filter is turned off when its parameter is NULL, so NULL for both lists every report. ?1
// and ?2 each appear twice but are bound once, which is why the placeholders are numbered.
constexpr std::string_view kListReports =
    "SELECT id, owner_id, project, title, body, created_at FROM reports WHERE (?1 IS NULL OR project = ?1) "
    "AND (?2 IS NULL OR owner_id = ?2) ORDER BY created_at DESC LIMIT ?3 OFFSET ?4";
// Uses the same WHERE as kListReports without paging, so it gives the total over which the pages
// of kListReports are taken.
constexpr std::string_view kCountReports =
    "SELECT COUNT(*) FROM reports WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR owner_id = ?2)";

// Measures exactly the page that kListReports returns for the same four parameters. The inner
// query repeats that query's filter, order and LIMIT/OFFSET, and the ORDER BY is what makes LIMIT
// pick the same rows. Casting to BLOB makes length() count bytes, not characters. For example, an
// id of 10 bytes, a project of 4, a title of 5 and a body of 100 give 119 for that row. owner_id
// and created_at are not counted. The outer COALESCE turns the NULL that SUM gives over an empty
// page into 0.
constexpr std::string_view kSizeReports =
    "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM (SELECT COALESCE(length(CAST(id AS BLOB)), 0) + length(CAST(project AS BLOB)) + "
    "length(CAST(title AS BLOB)) + length(CAST(body AS BLOB)) AS bytes FROM reports WHERE (?1 IS NULL OR project = ?1) "
    "AND (?2 IS NULL OR owner_id = ?2) ORDER BY created_at DESC LIMIT ?3 OFFSET ?4)";

// Ten placeholders, bound by position from insert_explore; the id is the generated one, not the
// row's.
constexpr std::string_view kInsertExplore =
    "INSERT INTO explores (id, owner_id, project, title, description, run_ids, chart_defs, config, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetExplore =
    "SELECT id, owner_id, project, title, description, run_ids, chart_defs, config, created_at, updated_at "
    "FROM explores WHERE id = ?";
constexpr std::string_view kUpdateExplore =
    "UPDATE explores SET title = ?, description = ?, run_ids = ?, chart_defs = ?, config = ?, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kDeleteExplore = "DELETE FROM explores WHERE id = ?";
// owner_id is a plain integer here, so 0 rather than NULL means any owner, while project still
// uses NULL for any. Because rows are ordered by updated_at, an explore edited through
// update_explore moves to the front.
constexpr std::string_view kListExplores =
    "SELECT id, owner_id, project, title, description, run_ids, chart_defs, config, created_at, updated_at "
    "FROM explores WHERE (?1 = 0 OR owner_id = ?1) AND (?2 IS NULL OR project = ?2) ORDER BY updated_at DESC "
    "LIMIT ?3 OFFSET ?4";
constexpr std::string_view kCountExplores =
    "SELECT COUNT(*) FROM explores WHERE (?1 = 0 OR owner_id = ?1) AND (?2 IS NULL OR project = ?2)";

// Same page-matching scheme as kSizeReports, summed over the explore columns that carry content.
// It orders by updated_at so that its LIMIT selects the rows kListExplores would list.
constexpr std::string_view kSizeExplores =
    "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM (SELECT COALESCE(length(CAST(id AS BLOB)), 0) + length(CAST(project AS BLOB)) + "
    "length(CAST(title AS BLOB)) + length(CAST(description AS BLOB)) + length(CAST(run_ids AS BLOB)) + "
    "length(CAST(chart_defs AS BLOB)) + length(CAST(config AS BLOB)) AS bytes FROM explores "
    "WHERE (?1 = 0 OR owner_id = ?1) AND (?2 IS NULL OR project = ?2) ORDER BY updated_at DESC LIMIT ?3 OFFSET ?4)";

constexpr std::string_view kInsertDashboard =
    "INSERT INTO run_dashboards (id, run_id, title, layout, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetDashboard =
    "SELECT id, run_id, title, layout, created_at, updated_at FROM run_dashboards WHERE id = ?";
constexpr std::string_view kUpdateDashboard =
    "UPDATE run_dashboards SET title = ?, layout = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteDashboard = "DELETE FROM run_dashboards WHERE id = ?";
// Not paged: it sums every dashboard of one run, matching list_run_dashboards, which takes no
// limit either.
constexpr std::string_view kSizeDashboards =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(id AS BLOB)) + length(CAST(run_id AS BLOB)) + "
    "length(CAST(title AS BLOB)) + length(CAST(layout AS BLOB))), 0) FROM run_dashboards WHERE run_id = ?";

// Oldest first. The id tiebreak keeps the order stable when two dashboards share a created_at.
constexpr std::string_view kListDashboards =
    "SELECT id, run_id, title, layout, created_at, updated_at FROM run_dashboards WHERE run_id = ? "
    "ORDER BY created_at ASC, id ASC";

// Column indices follow the SELECT order of kListShares, so a change to either must be made to
// both.
ShareInfo read_share(Statement& s) {
    return ShareInfo{s.text(0), s.text(1), s.text(2), s.real(3), s.optional_real(4)};
}

// owner_id is read as optional, so a report may have no owner. The indices match both kGetReport
// and kListReports, which select the same columns.
ReportRow read_report(Statement& s) {
    return ReportRow{s.text(0), s.optional_integer(1), s.text(2), s.text(3), s.text(4), s.real(5)};
}

// Unlike reports, owner_id is read as a required integer; indices follow kGetExplore and
// kListExplores.
ExploreRow read_explore(Statement& s) {
    return ExploreRow{s.text(0), s.integer(1), s.text(2), s.text(3), s.text(4),
                      s.text(5), s.text(6),    s.text(7), s.real(8), s.real(9)};
}

RunDashboardRow read_dashboard(Statement& s) {
    return RunDashboardRow{s.text(0), s.text(1), s.text(2), s.text(3), s.real(4), s.real(5)};
}

}  // namespace

StorageResult<void> SqliteStorage::create_share(const std::string& token, const std::string& resource_type,
                                                const std::string& resource_id,
                                                std::optional<double> expires_at) const {
    // The creation time is taken here rather than from the caller.
    return execute(kCreateShare, token, resource_type, resource_id, now_ts(), expires_at);
}

// expires_at is returned, not checked: a share past its expiry is still found until
// delete_expired_shares removes it.
StorageResult<std::optional<ShareTarget>> SqliteStorage::get_share(const std::string& token) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_first(
            conn, kGetShare, [](Statement& s) { return ShareTarget{s.text(0), s.text(1), s.optional_real(2)}; },
            token);
    });
}

StorageResult<std::vector<ShareInfo>> SqliteStorage::list_shares(std::optional<std::int64_t> limit,
                                                                 std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListShares, read_share, sqlite::page_limit(limit), sqlite::page_offset(offset));
    });
}

StorageResult<std::int64_t> SqliteStorage::count_shares() const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_count(conn, kCountShares); });
}

StorageResult<void> SqliteStorage::delete_share(const std::string& token) const { return execute(kDeleteShare, token); }

StorageResult<void> SqliteStorage::update_share_expiry(const std::string& token,
                                                       std::optional<double> expires_at) const {
    // Arguments go in SQL order, with the new expiry first and the token last.
    return execute(kUpdateShareExpiry, expires_at, token);
}

StorageResult<std::uint64_t> SqliteStorage::delete_expired_shares() const {
    // The cut-off is taken before a connection is borrowed, so time spent waiting for the pool
    // does not move it.
    const double now = now_ts();
    return pool_->run([&](Connection& conn) -> StorageResult<std::uint64_t> {
        auto changed = sqlite::execute(conn, kDeleteExpiredShares, now);
        if (!changed) return storage_failure(changed.error());
        // The count of rows the DELETE removed, converted to unsigned for the caller.
        return static_cast<std::uint64_t>(*changed);
    });
}

StorageResult<std::string> SqliteStorage::insert_report(const ReportRow& report) const {
    // Any id in the passed row is ignored. The stored id is generated with the "report_" prefix
    // and returned only after the insert succeeds.
    const std::string id = random_id("report_");
    auto done = execute(kInsertReport, id, report.owner_id, report.project, report.title, report.body,
                        report.created_at);
    if (!done) return storage_failure(done.error());
    return id;
}

StorageResult<void> SqliteStorage::update_report(const std::string& id, const std::string& title,
                                                 const std::string& body) const {
    // Only title and body change; owner, project and created_at stay as inserted, and reports keep
    // no update time.
    return execute(kUpdateReport, title, body, id);
}

StorageResult<void> SqliteStorage::delete_report(const std::string& id) const { return execute(kDeleteReport, id); }

StorageResult<std::vector<ReportRow>> SqliteStorage::list_reports(const std::optional<std::string>& project,
                                                                  std::optional<std::int64_t> owner_id,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListReports, read_report, project, owner_id, sqlite::page_limit(limit),
                                 sqlite::page_offset(offset));
    });
}

StorageResult<std::int64_t> SqliteStorage::count_reports(const std::optional<std::string>& project,
                                                         std::optional<std::int64_t> owner_id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_count(conn, kCountReports, project, owner_id); });
}

StorageResult<RecordsSize> SqliteStorage::size_reports(const std::optional<std::string>& project,
                                                       std::optional<std::int64_t> owner_id,
                                                       std::optional<std::int64_t> limit,
                                                       std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        // The aggregate yields a single row, hence fetch_first. An empty result falls back to a
        // default RecordsSize.
        auto size = sqlite::fetch_first(conn, kSizeReports, sqlite::read_records_size, project, owner_id,
                                        sqlite::page_limit(limit), sqlite::page_offset(offset));
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<std::optional<ReportRow>> SqliteStorage::get_report(const std::string& id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetReport, read_report, id); });
}

StorageResult<std::string> SqliteStorage::insert_explore(const ExploreRow& e) const {
    // Same scheme as insert_report, with the "explore_" prefix.
    const std::string id = random_id("explore_");
    // Both timestamps come from the caller on insert, whereas update_explore stamps updated_at
    // itself.
    auto done = execute(kInsertExplore, id, e.owner_id, e.project, e.title, e.description, e.run_ids, e.chart_defs,
                        e.config, e.created_at, e.updated_at);
    if (!done) return storage_failure(done.error());
    return id;
}

StorageResult<void> SqliteStorage::update_explore(const std::string& id, const std::string& title,
                                                  const std::string& description, const std::string& run_ids,
                                                  const std::string& chart_defs, const std::string& config) const {
    // Stamping updated_at with now moves this explore to the top of kListExplores and can shift
    // which rows a given page of kSizeExplores covers.
    return execute(kUpdateExplore, title, description, run_ids, chart_defs, config, now_ts(), id);
}

StorageResult<void> SqliteStorage::delete_explore(const std::string& id) const { return execute(kDeleteExplore, id); }

// owner_id 0 lists the explores of every owner; see kListExplores.
StorageResult<std::vector<ExploreRow>> SqliteStorage::list_explores(std::int64_t owner_id,
                                                                    const std::optional<std::string>& project,
                                                                    std::optional<std::int64_t> limit,
                                                                    std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListExplores, read_explore, owner_id, project, sqlite::page_limit(limit),
                                 sqlite::page_offset(offset));
    });
}

StorageResult<std::int64_t> SqliteStorage::count_explores(std::int64_t owner_id,
                                                          const std::optional<std::string>& project) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_count(conn, kCountExplores, owner_id, project); });
}

StorageResult<RecordsSize> SqliteStorage::size_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        auto size = sqlite::fetch_first(conn, kSizeExplores, sqlite::read_records_size, owner_id, project,
                                        sqlite::page_limit(limit), sqlite::page_offset(offset));
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<std::optional<ExploreRow>> SqliteStorage::get_explore(const std::string& id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetExplore, read_explore, id); });
}

StorageResult<std::string> SqliteStorage::insert_run_dashboard(const RunDashboardRow& d) const {
    // Same scheme as insert_report, with the "dash_" prefix; created_at and updated_at come from
    // the caller.
    const std::string id = random_id("dash_");
    auto done = execute(kInsertDashboard, id, d.run_id, d.title, d.layout, d.created_at, d.updated_at);
    if (!done) return storage_failure(done.error());
    return id;
}

StorageResult<void> SqliteStorage::update_run_dashboard(const std::string& id, const std::string& title,
                                                        const std::string& layout) const {
    // updated_at moves forward, but the list order, which is by created_at, does not change.
    return execute(kUpdateDashboard, title, layout, now_ts(), id);
}

StorageResult<void> SqliteStorage::delete_run_dashboard(const std::string& id) const {
    return execute(kDeleteDashboard, id);
}

StorageResult<std::vector<RunDashboardRow>> SqliteStorage::list_run_dashboards(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_all(conn, kListDashboards, read_dashboard, run_id); });
}

StorageResult<RecordsSize> SqliteStorage::size_run_dashboards(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        // Not paged: covers every dashboard of the run, whose total list_run_dashboards also
        // returns in full.
        auto size = sqlite::fetch_first(conn, kSizeDashboards, sqlite::read_records_size, run_id);
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<std::optional<RunDashboardRow>> SqliteStorage::get_run_dashboard(const std::string& id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetDashboard, read_dashboard, id); });
}

}  // namespace vondrik
