// Run summaries: one file per run, key and context, replaced whole at every upsert.

#include "core/domain/summary_merge.hpp"
#include "core/storage/file/file_names.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/series_files.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

namespace vondrik {

using namespace file_store;

// A stored summary is replaced whole, by the rows of the call merged into what it held: the writer
// lock, which other processes take too, keeps the file from changing between the read and the
// replacement, so no writer moves it back over another's values.
StorageResult<void> FileStorage::upsert_summary(std::span<const SummaryRow> rows, RunChecks* checks) const {
    if (rows.empty()) return {};
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto checked = check_runs(rows, checks, [&](const std::string& id) { return run_now(id); });
    if (!checked) return checked;
    // Every row is tried, like the series of a batch; the first failure is reported at the end.
    std::optional<StorageError> first;
    std::map<std::string, StorageResult<RunMeta>> runs;
    std::map<std::filesystem::path, std::size_t> index;
    std::vector<std::pair<std::filesystem::path, SummaryRow>> merged;
    for (const auto& row : rows) {
        if (dropped_by(checks, row.run_id)) continue;
        if (auto e = check_series_names(row.key, row.context)) {
            keep_first(first, storage_failure(std::move(*e)));
            continue;
        }
        if (auto refused = unwritable(row)) {
            keep_first(first, storage_failure(std::move(*refused)));
            continue;
        }
        auto found = runs.find(row.run_id);
        if (found == runs.end()) found = runs.emplace(row.run_id, require_run(row.run_id)).first;
        if (!found->second) {
            keep_first(first, storage_failure(found->second.error()));
            continue;
        }
        auto path = run_dir(*found->second) / kSummaryDir / series_file_name(row.key, row.context);
        auto [it, fresh] = index.try_emplace(path, merged.size());
        if (fresh) {
            merged.emplace_back(std::move(path), row);
        } else {
            merge_summary(merged[it->second].second, row, AbsentMember::Clears);
        }
    }
    auto* group = WriteGroup::active(this);
    for (auto& [path, row] : merged) {
        // What the file holds, or an earlier call of the group gave it; a file that does not read,
        // or holds a series whose names sanitize alike, is replaced.
        std::optional<SummaryRow> stored;
        if (const std::string* staged = group ? group->replaced(path) : nullptr) {
            if (auto read = read_json<SummaryRow>(*staged)) stored = std::move(*read);
        } else if (auto read = read_record_file<SummaryRow>(path); read && *read) {
            stored = std::move(**read);
        }
        if (stored && stored->run_id == row.run_id && stored->key == row.key && stored->context == row.context) {
            merge_summary(*stored, row, AbsentMember::Clears);
            row = std::move(*stored);
        }
        if (group) {
            std::string bytes;
            write_json(bytes, row);
            keep_first(first, group->replace(path, std::move(bytes)));
        } else {
            keep_first(first, write_record_file(path, row));
        }
    }
    if (first) return storage_failure(std::move(*first));
    return {};
}

StorageResult<std::vector<SummaryRow>> FileStorage::read_run_summary(const std::filesystem::path& run) const {
    std::vector<SummaryRow> rows;
    const auto dir = run / kSummaryDir;
    auto files = list_json_files(dir);
    if (!files) return storage_failure(files.error());
    if (!*files) return rows;
    for (const auto& name : **files) {
        auto row = read_record_file<SummaryRow>(dir / name);
        if (!row) return storage_failure(row.error());
        if (*row) rows.push_back(std::move(**row));
    }
    return rows;
}

StorageResult<RecordsSize> FileStorage::size_run_summary(const std::filesystem::path& run) const {
    RecordsSize size;
    const auto dir = run / kSummaryDir;
    auto files = list_json_files(dir);
    if (!files) return storage_failure(files.error());
    if (!*files) return size;
    // A file's name holds its key and context, each byte as one byte (series_file_name).
    for (const auto& name : **files) {
        const auto [key, context] = parse_key_context(name);
        ++size.records;
        size.bytes += key.size() + context.size();
    }
    return size;
}

StorageResult<std::vector<SummaryRow>> FileStorage::get_summary(std::span<const std::string> run_ids) const {
    std::vector<SummaryRow> result;
    for (const auto& run_id : run_ids) {
        auto run = find_run(run_id);
        if (!run) return storage_failure(run.error());
        if (!*run) continue;
        auto rows = read_run_summary(run_dir(**run));
        if (!rows) return storage_failure(rows.error());
        std::move(rows->begin(), rows->end(), std::back_inserter(result));
    }
    return result;
}

// Each series is its one file: a file written for another series whose names sanitize alike is
// not its summary.
StorageResult<std::vector<SummaryRow>> FileStorage::get_series_summaries(const std::string& run_id,
                                                                        std::span<const SeriesName> series) const {
    std::vector<SummaryRow> result;
    if (series.empty()) return result;
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return result;
    std::vector<SeriesName> names(series.begin(), series.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const auto dir = run_dir(**run) / kSummaryDir;
    for (const SeriesName& name : names) {
        if (check_series_names(name.key, name.context)) continue;  // never stored
        auto row = read_record_file<SummaryRow>(dir / series_file_name(name.key, name.context));
        if (!row) return storage_failure(row.error());
        if (*row && (*row)->key == name.key && (*row)->context == name.context) result.push_back(std::move(**row));
    }
    return result;
}

// The directory's first summary file is enough: a run may hold millions.
StorageResult<bool> FileStorage::has_summary(const std::string& run_id) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(run_dir(**run) / kSummaryDir, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (has_json_extension(it->path().filename().native())) return true;
    }
    if (ec) return storage_failure(io_error(ec.value()));
    return false;
}

}  // namespace vondrik
