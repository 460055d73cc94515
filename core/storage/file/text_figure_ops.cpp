// Texts (one growing list per run and name) and figures (one file per run, name and step,
// replaced when the same name and step come again).

#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"

#include <tuple>

namespace vondrik {

using namespace file_store;

// Rows are grouped by run id and name, so each group becomes one text file, and the whole batch
// runs inside staged_whole with the held lock moved into it. require_run resolves each group's
// run, the path lambda builds the file from the group's first row, and append_list adds the
// group's rows to that file.
StorageResult<void> FileStorage::insert_texts(std::span<const TextRow> rows) const {
    if (rows.empty()) return {};
    auto held = lock();
    if (!held) return storage_failure(held.error());
    return staged_whole(std::move(*held), [&] {
        return append_groups(
            rows, [](const TextRow& r) { return std::tie(r.run_id, r.name); },
            [&](const std::string& id) { return require_run(id); },
            [&](const RunMeta& run, const TextRow& head) -> StorageResult<std::filesystem::path> {
                // Only the head row is checked: every row of the group shares its run id and name
                // through the grouping key.
                if (auto e = check_name("name", head.name)) return storage_failure(std::move(*e));
                const std::string file = text_file_name(head.name);
                // The name must also fit the file name it produces, or the group fails before
                // anything is appended.
                if (auto e = check_file_name("text name", head.name, file)) return storage_failure(std::move(*e));
                return run_dir(run) / kTextsDir / file;
            },
            [&](const std::filesystem::path& file, const std::vector<std::size_t>& group) {
                return append_list(file, rows, group);
            });
    });
}

StorageResult<std::vector<TextRow>> FileStorage::query_texts(const std::string& run_id, const std::string& name,
                                                             std::optional<std::int64_t> after_step) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    std::vector<TextRow> result;
    // A missing run or a name that fails the check gives an empty result, not an error.
    if (!*run || check_name("name", name)) return result;  // no stored name holds a NUL
    const auto dir = run_dir(**run) / kTextsDir;
    // The empty name selects every name.
    std::vector<std::string> files;
    // A named query opens just its one file; the empty name lists every JSON file in the run's
    // texts directory.
    if (!name.empty()) {
        files.push_back(text_file_name(name));
    } else {
        auto listed = list_json_files(dir);
        if (!listed) return storage_failure(listed.error());
        if (*listed) files = std::move(**listed);
    }
    // Each file is walked a piece at a time, holding only the rows selected.
    for (const auto& file : files) {
        auto opened = open_file(dir / file);
        if (!opened) return storage_failure(opened.error());
        if (!*opened) continue;  // a vanished file holds nothing
        auto done = walk_list<TextRow>(**opened, [&](TextRow& row) {
            if (!name.empty() && row.name != name) return;  // another name that sanitizes alike
            // after_step is exclusive: with after_step 5, steps 6 and up are kept and step 5 is
            // not.
            if (after_step && row.step <= *after_step) return;
            result.push_back(std::move(row));
        });
        if (!done) return storage_failure(done.error());
    }
    // Rows gathered from several files are merged before the sort, so the order is by step across
    // all names.
    sort_by_step(result);
    return result;
}

StorageResult<void> FileStorage::insert_figure(const FigureRow& row) const {
    // Both name checks run before the lock, so a refused figure never waits on other writers.
    if (auto e = check_name("name", row.name)) return storage_failure(std::move(*e));
    const std::string file = figure_file_name(row.name, row.step);
    if (auto e = check_file_name("figure name", row.name, file)) return storage_failure(std::move(*e));
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto run = require_run(row.run_id);
    if (!run) return storage_failure(run.error());
    // The same name and step give the same file name, so a repeat replaces the earlier figure.
    return write_record_file(run_dir(*run) / kFiguresDir / file, row);
}

StorageResult<std::vector<FigureRow>> FileStorage::query_figures(const std::string& run_id,
                                                                 const std::optional<std::string>& name) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    std::vector<FigureRow> result;
    if (!*run) return result;
    const auto dir = run_dir(**run) / kFiguresDir;
    auto files = list_json_files(dir);
    if (!files) return storage_failure(files.error());
    if (!*files) return result;
    // Files are filtered by the sanitized name followed by "@" without being opened; with no name
    // the empty prefix matches every file. Names that sanitize alike share a prefix, so the stored
    // name is compared again below.
    const std::string prefix = name ? sanitize(*name) + "@" : std::string();
    for (const auto& file : **files) {
        if (!file.starts_with(prefix)) continue;
        auto figure = read_record_file<FigureRow>(dir / file);
        if (!figure) return storage_failure(figure.error());
        if (*figure && (!name || (*figure)->name == *name)) result.push_back(std::move(**figure));
    }
    sort_by_step(result);
    return result;
}

}  // namespace vondrik
