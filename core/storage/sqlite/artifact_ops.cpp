// What a run logs besides numbers: texts, figures, tables and media records.

#include "core/storage/sqlite/json_columns.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// texts has no unique key, so OR REPLACE never replaces: every row is appended.
constexpr std::string_view kInsertText = "INSERT OR REPLACE INTO texts (run_id, step, name, body) VALUES (?, ?, ?, ?)";

// ?3 is the after_step bound: NULL lists every step, otherwise only steps strictly greater, so a
// reader that passes the last step it has seen, say 40, gets texts from step 41 on, ordered by
// step.
constexpr std::string_view kQueryTextsByName =
    "SELECT run_id, step, name, body FROM texts WHERE run_id = ?1 AND name = ?2 AND (?3 IS NULL OR step > ?3) "
    "ORDER BY step";

// Used when the name is empty; the step bound is ?2 here because the name parameter is absent.
constexpr std::string_view kQueryTextsAnyName =
    "SELECT run_id, step, name, body FROM texts WHERE run_id = ?1 AND (?2 IS NULL OR step > ?2) ORDER BY step";

// A plain INSERT, unlike texts: the database's constraints on figures decide whether a duplicate
// fails.
constexpr std::string_view kInsertFigure =
    "INSERT INTO figures (run_id, step, name, kind, body) VALUES (?, ?, ?, ?, ?)";

// ?2 is bound once and tested twice: NULL lists figures of every name, a value lists only that
// name.
constexpr std::string_view kQueryFigures =
    "SELECT run_id, step, name, kind, body FROM figures WHERE run_id = ?1 AND (?2 IS NULL OR name = ?2) ORDER BY step";

// The id is left to the database; insert_table reads it back through insert_returning_id.
constexpr std::string_view kInsertTable =
    "INSERT INTO tables (run_id, step, name, columns, data, row_count, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)";

// id comes first so that read_table finds it in column 0; the other columns follow its order.
constexpr std::string_view kQueryTables =
    "SELECT id, run_id, step, name, columns, data, row_count, created_at FROM tables "
    "WHERE run_id = ?1 AND (?2 IS NULL OR name = ?2) ORDER BY step";

// At most one row matches; fetch_first answers none when no table has the id.
constexpr std::string_view kGetTable =
    "SELECT id, run_id, step, name, columns, data, row_count, created_at FROM tables WHERE id = ?";

constexpr std::string_view kInsertMedia =
    "INSERT INTO media (run_id, step, name, kind, ext, hash, file_path, size, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Here the optional filter is the media kind, not the name.
constexpr std::string_view kQueryMedia =
    "SELECT id, run_id, step, name, kind, ext, hash, file_path, size, created_at FROM media "
    "WHERE run_id = ?1 AND (?2 IS NULL OR kind = ?2) ORDER BY step";

constexpr std::string_view kGetMedia =
    "SELECT id, run_id, step, name, kind, ext, hash, file_path, size, created_at FROM media WHERE id = ?";

// The bytes of a listing's texts, by what each record holds.
constexpr std::string_view kSizeTexts =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(run_id AS BLOB)) + length(CAST(name AS BLOB)) + "
    "length(CAST(body AS BLOB))), 0) FROM texts WHERE run_id = ?1 AND (?2 IS NULL OR name = ?2) "
    "AND (?3 IS NULL OR step > ?3)";

// Casting each field to BLOB makes length count bytes rather than characters, so "é" counts 2, not
// 1; COALESCE turns the NULL sum of an empty listing into 0 next to a count of 0.
constexpr std::string_view kSizeFigures =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(run_id AS BLOB)) + length(CAST(name AS BLOB)) + "
    "length(CAST(kind AS BLOB)) + length(CAST(body AS BLOB))), 0) FROM figures "
    "WHERE run_id = ?1 AND (?2 IS NULL OR name = ?2)";

// Only the text fields of a table are counted: id, step, row_count and created_at add nothing.
constexpr std::string_view kSizeTables =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(run_id AS BLOB)) + length(CAST(name AS BLOB)) + "
    "length(CAST(columns AS BLOB)) + length(CAST(data AS BLOB))), 0) FROM tables "
    "WHERE run_id = ?1 AND (?2 IS NULL OR name = ?2)";

// Sums the record's own text fields, not the stored media file, whose size column is left out.
constexpr std::string_view kSizeMedia =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(run_id AS BLOB)) + length(CAST(name AS BLOB)) + "
    "length(CAST(kind AS BLOB)) + length(CAST(ext AS BLOB)) + length(CAST(hash AS BLOB)) + "
    "length(CAST(file_path AS BLOB))), 0) FROM media WHERE run_id = ?1 AND (?2 IS NULL OR kind = ?2)";

constexpr auto& read_size = sqlite::read_records_size;

// Column indexes follow the SELECT order of kQueryTextsByName and kQueryTextsAnyName.
TextRow read_text(Statement& s) { return TextRow{s.text(0), s.integer(1), s.text(2), s.text(3)}; }

FigureRow read_figure(Statement& s) { return FigureRow{s.text(0), s.integer(1), s.text(2), s.text(3), s.text(4)}; }

// columns and data are stored as JSON text and parsed back here; a change of column order in
// kQueryTables or kGetTable must move these indexes too.
TableRow read_table(Statement& s) {
    TableRow t;
    t.id = s.integer(0);
    t.run_id = s.text(1);
    t.step = s.integer(2);
    t.name = s.text(3);
    t.columns = sqlite::text_list_column_value(s.text(4));
    t.data = sqlite::json_column_value(s.text(5));
    t.row_count = s.integer(6);
    t.created_at = s.real(7);
    return t;
}

// Indexes follow the column order shared by kQueryMedia and kGetMedia.
MediaRow read_media(Statement& s) {
    MediaRow m;
    m.id = s.integer(0);
    m.run_id = s.text(1);
    m.step = s.integer(2);
    m.name = s.text(3);
    m.kind = s.text(4);
    m.ext = s.text(5);
    m.hash = s.text(6);
    m.file_path = s.text(7);
    m.size = s.integer(8);
    m.created_at = s.real(9);
    return m;
}

// Runs an insert and answers the row id the database assigned.
template <typename... Args>
StorageResult<std::int64_t> insert_returning_id(Connection& conn, std::string_view sql, const Args&... args) {
    // last_insert_rowid belongs to the connection, so both steps must run on the same connection
    // with no other insert between them, as the callers do inside one pool_->run.
    auto done = sqlite::execute(conn, sql, args...);
    if (!done) return storage_failure(done.error());
    return conn.last_insert_rowid();
}

}  // namespace

// Each row is its own statement: rows before a failing one stay stored.
StorageResult<void> SqliteStorage::insert_texts(std::span<const TextRow> rows) const {
    // An empty span returns before a connection is taken from the pool.
    if (rows.empty()) return {};
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        for (const auto& r : rows) {
            if (auto done = sqlite::execute(conn, kInsertText, r.run_id, r.step, r.name, r.body); !done) {
                return storage_failure(done.error());
            }
        }
        return {};
    });
}

StorageResult<RecordsSize> SqliteStorage::size_run_records(RunRecords what, const std::string& run_id,
                                                           const std::optional<std::string>& filter,
                                                           std::optional<std::int64_t> after_step) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        // Stays an empty optional for a kind none of the cases names, which value_or below turns
        // into a zero RecordsSize.
        StorageResult<std::optional<RecordsSize>> size = std::nullopt;
        switch (what) {
            case RunRecords::Texts: {
                // The empty name means every name, as query_texts reads it.
                const std::optional<std::string> name = filter && !filter->empty() ? filter : std::nullopt;
                // Only texts take a step bound; the other kinds are sized over all steps.
                size = sqlite::fetch_first(conn, kSizeTexts, read_size, run_id, name, after_step);
                break;
            }
            // The filter is passed as it stands: unlike texts, an empty string here matches only
            // records whose field is empty.
            case RunRecords::Figures: size = sqlite::fetch_first(conn, kSizeFigures, read_size, run_id, filter); break;
            case RunRecords::Tables: size = sqlite::fetch_first(conn, kSizeTables, read_size, run_id, filter); break;
            case RunRecords::Media: size = sqlite::fetch_first(conn, kSizeMedia, read_size, run_id, filter); break;
        }
        // The aggregate always yields one row, so the value_or fallback applies only when nothing
        // was assigned.
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

// The empty name means every name.
StorageResult<std::vector<TextRow>> SqliteStorage::query_texts(const std::string& run_id, const std::string& name,
                                                               std::optional<std::int64_t> after_step) const {
    return pool_->run([&](Connection& conn) {
        // The two queries number their parameters differently, so each call binds its own argument
        // list.
        if (name.empty()) return sqlite::fetch_all(conn, kQueryTextsAnyName, read_text, run_id, after_step);
        return sqlite::fetch_all(conn, kQueryTextsByName, read_text, run_id, name, after_step);
    });
}

StorageResult<void> SqliteStorage::insert_figure(const FigureRow& row) const {
    return execute(kInsertFigure, row.run_id, row.step, row.name, row.kind, row.body);
}

StorageResult<std::vector<FigureRow>> SqliteStorage::query_figures(const std::string& run_id,
                                                                   const std::optional<std::string>& name) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_all(conn, kQueryFigures, read_figure, run_id, name); });
}

StorageResult<std::int64_t> SqliteStorage::insert_table(const TableRow& table) const {
    // Both JSON texts are built before a connection is taken, and the lambda binds these strings.
    const std::string columns = sqlite::json_column_text(table.columns);
    const std::string data = sqlite::json_column_text(table.data);
    return pool_->run([&](Connection& conn) {
        // Answers the id the database gave the new table, the key get_table_by_id looks up.
        return insert_returning_id(conn, kInsertTable, table.run_id, table.step, table.name, columns, data,
                                   table.row_count, table.created_at);
    });
}

StorageResult<std::vector<TableRow>> SqliteStorage::query_tables(const std::string& run_id,
                                                                 const std::optional<std::string>& name) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_all(conn, kQueryTables, read_table, run_id, name); });
}

// Answers none rather than a failure when no table has the id.
StorageResult<std::optional<TableRow>> SqliteStorage::get_table_by_id(std::int64_t id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetTable, read_table, id); });
}

StorageResult<std::int64_t> SqliteStorage::insert_media(const MediaRow& media) const {
    return pool_->run([&](Connection& conn) {
        return insert_returning_id(conn, kInsertMedia, media.run_id, media.step, media.name, media.kind, media.ext,
                                   media.hash, media.file_path, media.size, media.created_at);
    });
}

StorageResult<std::vector<MediaRow>> SqliteStorage::query_media(const std::string& run_id,
                                                                const std::optional<std::string>& kind) const {
    // A null kind lists media of every kind.
    return pool_->run([&](Connection& conn) { return sqlite::fetch_all(conn, kQueryMedia, read_media, run_id, kind); });
}

// Answers none rather than a failure when no media record has the id.
StorageResult<std::optional<MediaRow>> SqliteStorage::get_media_by_id(std::int64_t id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetMedia, read_media, id); });
}

}  // namespace vondrik
