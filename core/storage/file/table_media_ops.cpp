// Tables and media records: one file per record, <name>_<id>.json in the run's "tables" or
// "media" directory (a long media name cut to fit), under an id from the counter shared with
// users. The media bytes live in the artifacts directory, never here.

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"

#include <fmt/format.h>

#include <limits>

namespace vondrik {

using namespace file_store;

namespace {

// A table's name must fit its file name. Checked with the longest id, before an id is taken for
// a record that cannot be stored.
std::optional<StorageError> unfit_name(const TableRow& row) {
    return check_file_name("name", row.name, record_file_name(row.name, std::numeric_limits<std::int64_t>::max()));
}
std::string numbered_file_name(const TableRow& row, std::int64_t id) { return record_file_name(row.name, id); }

// A media name is limited by the upload alone (the file it names), as on SQLite: one longer than
// a record's file name can hold is cut there.
std::optional<StorageError> unfit_name(const MediaRow&) { return std::nullopt; }
std::string numbered_file_name(const MediaRow& row, std::int64_t id) { return cut_record_file_name(row.name, id); }

}  // namespace

template <JsonRecordType R>
StorageResult<std::int64_t> FileStorage::insert_numbered(const R& row, std::string_view dir) const {
    if (auto e = check_name("name", row.name)) return storage_failure(std::move(*e));
    if (auto e = unfit_name(row)) return storage_failure(std::move(*e));
    if (auto refused = unwritable(row)) return storage_failure(std::move(*refused));
    auto held = lock();
    if (!held) return storage_failure(held.error());
    // The id is taken first: a failed insert leaves a gap, never a reused id.
    auto id = next_id();
    if (!id) return id;
    auto run = require_run(row.run_id);
    if (!run) return storage_failure(run.error());
    R stored = row;
    stored.id = *id;
    auto written = write_record_file(run_dir(*run) / dir / numbered_file_name(row, *id), stored);
    if (!written) return storage_failure(written.error());
    return id;
}

template <JsonRecordType R, typename Keep>
StorageResult<std::vector<R>> FileStorage::query_numbered(const std::string& run_id, std::string_view dir,
                                                          Keep&& keep) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    std::vector<R> result;
    if (!*run) return result;
    const auto path = run_dir(**run) / dir;
    auto files = list_json_files(path);
    if (!files) return storage_failure(files.error());
    if (!*files) return result;
    for (const auto& file : **files) {
        auto record = read_record_file<R>(path / file);
        if (!record) return storage_failure(record.error());
        if (*record && keep(**record)) result.push_back(std::move(**record));
    }
    sort_by_step(result);
    return result;
}

template <JsonRecordType R>
StorageResult<std::optional<R>> FileStorage::find_numbered(std::int64_t id, std::string_view dir) const {
    auto runs = run_dirs();
    if (!runs) return storage_failure(runs.error());
    // Every record file of this id ends so; other files are not opened.
    const std::string suffix = fmt::format("_{}.json", id);
    for (const auto& run : *runs) {
        auto files = list_json_files(run / dir);
        if (!files) return storage_failure(files.error());
        if (!*files) continue;
        for (const auto& file : **files) {
            if (!file.ends_with(suffix)) continue;
            auto record = read_record_file<R>(run / dir / file);
            if (!record) return storage_failure(record.error());
            if (*record && (*record)->id == id) return record;
        }
    }
    return std::nullopt;
}

StorageResult<std::int64_t> FileStorage::insert_table(const TableRow& table) const {
    return insert_numbered(table, kTablesDir);
}

StorageResult<std::vector<TableRow>> FileStorage::query_tables(const std::string& run_id,
                                                               const std::optional<std::string>& name) const {
    return query_numbered<TableRow>(run_id, kTablesDir, [&](const TableRow& t) { return !name || t.name == *name; });
}

StorageResult<std::optional<TableRow>> FileStorage::get_table_by_id(std::int64_t id) const {
    return find_numbered<TableRow>(id, kTablesDir);
}

StorageResult<std::int64_t> FileStorage::insert_media(const MediaRow& media) const {
    return insert_numbered(media, kMediaDir);
}

StorageResult<std::vector<MediaRow>> FileStorage::query_media(const std::string& run_id,
                                                              const std::optional<std::string>& kind) const {
    return query_numbered<MediaRow>(run_id, kMediaDir, [&](const MediaRow& m) { return !kind || m.kind == *kind; });
}

StorageResult<std::optional<MediaRow>> FileStorage::get_media_by_id(std::int64_t id) const {
    return find_numbered<MediaRow>(id, kMediaDir);
}

// Every record is a file: sized by the files that can hold the selection, none of them read.
StorageResult<RecordsSize> FileStorage::size_run_records(RunRecords what, const std::string& run_id,
                                                         const std::optional<std::string>& filter,
                                                         std::optional<std::int64_t> after_step) const {
    (void)after_step;  // texts are sized by their whole files
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    RecordsSize size;
    if (!*run) return size;
    // No stored name holds a NUL; such a filter selects nothing.
    if (filter && check_name("name", *filter)) return size;
    std::string_view dir;
    std::string prefix;  // what the name of every file of the selection begins with
    std::vector<std::string> files;
    switch (what) {
        case RunRecords::Texts:
            dir = kTextsDir;
            if (filter && !filter->empty()) files.push_back(text_file_name(*filter));
            break;
        case RunRecords::Figures:
            dir = kFiguresDir;
            if (filter) prefix = sanitize(*filter) + "@";
            break;
        case RunRecords::Tables:
            dir = kTablesDir;
            if (filter) prefix = sanitize(*filter) + "_";
            break;
        case RunRecords::Media: dir = kMediaDir; break;  // the kind is inside the records
    }
    const auto path = run_dir(**run) / dir;
    if (files.empty()) {
        auto listed = list_json_files(path);
        if (!listed) return storage_failure(listed.error());
        if (*listed) {
            for (auto& name : **listed) {
                if (name.starts_with(prefix)) files.push_back(std::move(name));
            }
        }
    }
    for (const auto& name : files) {
        auto opened = open_file(path / name);
        if (!opened) return storage_failure(opened.error());
        if (!*opened) continue;  // gone meanwhile
        size.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>((*opened)->stamp().size, 0));
        if (what != RunRecords::Texts) ++size.records;
    }
    return size;
}

StorageResult<void> FileStorage::insert_artifact(const ArtifactRow&) const { return {}; }

}  // namespace vondrik
