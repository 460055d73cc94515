// Runs: the scan every listing rests on, the lookup by id, upsert, heartbeat, deletion of a run
// or a whole project, and the project owner.

#include "core/domain/record_json.hpp"
#include "core/json/json_keys.hpp"
#include "core/json/json_text.hpp"
#include "core/log/logger.hpp"
#include "core/storage/file/file_names.hpp"
#include "core/storage/run_creation.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/paging.hpp"
#include "core/util/random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace vondrik {

using namespace file_store;

namespace {

bool matches(const RunMeta& run, const RunFilter& filter) {
    if (filter.project && run.project != *filter.project) return false;
    if (filter.state && run.state != *filter.state) return false;
    if (filter.owner_id && run.owner_id != filter.owner_id) return false;
    if (filter.sweep_id && run.sweep_id != filter.sweep_id) return false;
    return true;
}

// A run file's members as RunMeta reads them, with config and env kept as their texts.
struct RunFileTexts {
    std::string run_id;
    std::string project;
    std::optional<std::string> group_name;
    std::optional<std::string> name;
    std::string state;
    JsonTextView config;
    JsonTextView env;
    std::optional<std::string> git_commit;
    std::optional<std::string> sweep_id;
    double created_at = 0.0;
    std::optional<double> heartbeat_at;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> owner_id;
    std::int64_t stamp = unstamped_run();
};

}  // namespace

template <>
struct JsonRecord<RunFileTexts> {
    static constexpr std::string_view name = "RunMeta";
    static constexpr auto fields = std::to_array({
        json_field<&RunFileTexts::run_id>("run_id"),
        json_field<&RunFileTexts::project>("project"),
        json_field<&RunFileTexts::group_name>("group_name"),
        json_field<&RunFileTexts::name>("name"),
        json_field<&RunFileTexts::state>("state"),
        json_field<&RunFileTexts::config>("config"),
        json_field<&RunFileTexts::env>("env"),
        json_field<&RunFileTexts::git_commit>("git_commit"),
        json_field<&RunFileTexts::sweep_id>("sweep_id"),
        json_field<&RunFileTexts::created_at>("created_at"),
        json_field<&RunFileTexts::heartbeat_at>("heartbeat_at"),
        json_field<&RunFileTexts::tags>("tags"),
        json_field<&RunFileTexts::owner_id>("owner_id"),
        json_field<&RunFileTexts::stamp, &unstamped_run>("stamp"),
    });
};

namespace {

// What the heartbeat sweep reads of a run file: every other member is skipped, none read into a tree.
struct RunFileHeartbeat {
    std::string run_id;
    std::string state;
    std::optional<double> heartbeat_at;
};

}  // namespace

template <>
struct JsonRecord<RunFileHeartbeat> {
    static constexpr std::string_view name = "RunMeta";
    static constexpr auto fields = std::to_array({
        json_field<&RunFileHeartbeat::run_id>("run_id"),
        json_field<&RunFileHeartbeat::state>("state"),
        json_field<&RunFileHeartbeat::heartbeat_at>("heartbeat_at"),
    });
};

namespace {

// What the project checks and the project listing read of a run file, every other member skipped.
struct RunFileOwner {
    std::string run_id;
    std::string project;
    double created_at = 0.0;
    std::optional<std::int64_t> owner_id;
};

}  // namespace

template <>
struct JsonRecord<RunFileOwner> {
    static constexpr std::string_view name = "RunMeta";
    static constexpr auto fields = std::to_array({
        json_field<&RunFileOwner::run_id>("run_id"),
        json_field<&RunFileOwner::project>("project"),
        json_field<&RunFileOwner::created_at>("created_at"),
        json_field<&RunFileOwner::owner_id>("owner_id"),
    });
};

namespace {

constexpr std::string_view kRunFilesLog = "vondrik_core::file_storage";

// A run file that does not read (edited by hand, say) is left out of a listing, and logged, so
// that it fails only the reads of its own run; any other failure (the disk's) fails the listing.
bool left_out_of_listing(const StorageError& e, const std::filesystem::path& file) {
    if (e.kind() != StorageError::Kind::Json) return false;
    log::warn(kRunFilesLog, "run file does not read, left out of the listing",
              {{"file", file.string()}, {"e", log::display(e.display())}});
    return true;
}

// A run file's run with its texts (copied only when `keep_texts`), no tree built while both are
// as is. A file that RunMeta does not read fails as list_runs fails on it: a text not as is (which
// its quick read does not fully check) is checked by reading the file so, one tree at a time.
StorageResult<ListedRun> read_run_texts(std::string_view bytes, bool keep_texts) {
    auto texts = read_json<RunFileTexts>(bytes);
    ListedRun listed;
    if (texts) {
        listed.run = RunMeta{.run_id = std::move(texts->run_id),
                             .project = std::move(texts->project),
                             .group_name = std::move(texts->group_name),
                             .name = std::move(texts->name),
                             .state = std::move(texts->state),
                             .config = {},
                             .env = {},
                             .git_commit = std::move(texts->git_commit),
                             .sweep_id = std::move(texts->sweep_id),
                             .created_at = texts->created_at,
                             .heartbeat_at = texts->heartbeat_at,
                             .tags = std::move(texts->tags),
                             .owner_id = texts->owner_id,
                             .stamp = texts->stamp};
        listed.config_as_is = json_text_rewrites_as_is(texts->config.text);
        listed.env_as_is = json_text_rewrites_as_is(texts->env.text);
        if (keep_texts) {
            listed.config.assign(texts->config.text);
            listed.env.assign(texts->env.text);
        }
        if (listed.config_as_is && listed.env_as_is) return listed;
    }
    if (auto whole = read_json<RunMeta>(bytes); !whole) return storage_failure(json_failure(whole.error()));
    if (!texts) return storage_failure(json_failure(texts.error()));
    return listed;
}

// A run file read for its id and what get_run_directions answers for `keys`, as RunMeta reads
// them: nothing but the asked entries of the config's one member built into a tree while the
// config and environment are as is. Any other file is read whole, to fail where get_run fails.
StorageResult<std::pair<std::string, RunDirections>> read_run_directions(std::string_view bytes,
                                                                         std::span<const std::string_view> keys) {
    constexpr std::string_view kMember = "metric_directions";
    auto texts = read_json<RunFileTexts>(bytes);
    if (texts && json_text_rewrites_as_is(texts->config.text) && json_text_rewrites_as_is(texts->env.text)) {
        return std::pair{std::move(texts->run_id),
                         RunDirections{.stamp = texts->stamp,
                                       .metric_directions = json_object_member_part(texts->config.text, kMember, keys)}};
    }
    auto whole = read_json<RunMeta>(bytes);
    if (!whole) return storage_failure(json_failure(whole.error()));
    RunDirections directions{.stamp = whole->stamp, .metric_directions = {}};
    if (whole->config.is_object()) {
        if (auto it = whole->config.find(kMember); it != whole->config.end() && it->is_object()) {
            directions.metric_directions = JsonValue::object();
            for (std::string_view key : keys) {
                if (auto entry = it->find(key); entry != it->end())
                    directions.metric_directions[std::string(key)] = *entry;
            }
        }
    }
    return std::pair{std::move(whole->run_id), std::move(directions)};
}

}  // namespace

StorageResult<FileStorage::ProjectOwner> FileStorage::scan_project_owner(const std::string& project,
                                                                         std::string_view keep_tie) const {
    ProjectOwner found;
    auto dirs = list_directories(root_ / project);
    if (!dirs) return storage_failure(dirs.error());
    if (!*dirs) return found;  // deleted meanwhile
    for (const auto& dir : **dirs) {
        RunFileOwner run;
        {
            auto bytes = read_file(root_ / project / dir / kRunFile);
            if (!bytes) return storage_failure(bytes.error());
            if (!*bytes) continue;
            auto read = read_json<RunFileOwner>(**bytes);
            // Not left out: the run may be the one whose owner owns the project.
            if (!read) return storage_failure(json_failure(read.error()));
            run = std::move(*read);
        }
        if (run.project != project) continue;
        found.has_runs = true;
        if (!run.owner_id) continue;
        const bool older = !found.owner || run.created_at < found.created_at;
        if (older || (run.created_at == found.created_at && dir == keep_tie)) {
            found.owner = run.owner_id;
            found.run_dir = dir;
            found.created_at = run.created_at;
        }
    }
    return found;
}

StorageResult<std::vector<RunMeta>> FileStorage::scan_project(const std::string& project) const {
    std::vector<RunMeta> runs;
    auto dirs = list_directories(root_ / project);
    if (!dirs) return storage_failure(dirs.error());
    if (!*dirs) return runs;  // deleted meanwhile
    for (const auto& dir : **dirs) {
        auto bytes = read_file(root_ / project / dir / kRunFile);
        if (!bytes) return storage_failure(bytes.error());
        if (!*bytes) continue;
        // Read as a listing reads it, no config into a tree: only the run's other members are kept.
        auto run = read_run_texts(**bytes, false);
        if (!run) return storage_failure(run.error());
        runs.push_back(std::move(run->run));
    }
    return runs;
}

StorageResult<std::optional<RunMeta>> FileStorage::find_run(const std::string& run_id) const {
    if (!plain_component(run_id)) return std::nullopt;  // never stored
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto run = read_record_file<RunMeta>(root_ / project / run_id / kRunFile);
        if (!run) return storage_failure(run.error());
        if (*run && (*run)->run_id == run_id) return run;
    }
    return std::nullopt;
}

StorageResult<RunMeta> FileStorage::require_run(const std::string& run_id) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (!*run) return storage_failure(StorageError::not_found(run_id));
    return std::move(**run);
}

StorageResult<std::vector<std::filesystem::path>> FileStorage::run_dirs() const {
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    std::vector<std::filesystem::path> found;
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto dirs = list_directories(root_ / project);
        if (!dirs) return storage_failure(dirs.error());
        if (!*dirs) continue;
        for (const auto& dir : **dirs) {
            auto dir_path = root_ / project / dir;
            auto has_run = path_exists(dir_path / kRunFile);
            if (!has_run) return storage_failure(has_run.error());
            if (*has_run) found.push_back(std::move(dir_path));
        }
    }
    return found;
}

StorageResult<void> FileStorage::write_run(const RunMeta& run, const std::optional<RunMeta>& stored,
                                           const std::optional<ProjectOwner>& before) const {
    if (stored && stored->project != run.project) {
        return storage_failure(StorageError::invalid_operation("run id already exists in another project"));
    }
    // What the project's owner is once the run is written: none when only its run files can tell
    // (the owner's run rewritten with another owner or time).
    std::optional<ProjectOwner> after = before;
    if (before) {
        if (before->owner && before->run_dir == run.run_id) {
            if (run.owner_id != before->owner || run.created_at != before->created_at) after.reset();
        } else if (run.owner_id && (!before->owner || run.created_at < before->created_at)) {
            // Strictly older: of equally old runs the one stored first keeps the project.
            after = ProjectOwner{.has_runs = true, .owner = run.owner_id, .run_dir = run.run_id,
                                 .created_at = run.created_at};
        }
        if (after) after->has_runs = true;
        // A record that would say otherwise goes before the run is written, so that no check
        // reads it once the run stands: a rewrite of a run leaves the project directory as it
        // was, and the record would still match.
        if (after != before) {
            if (auto dropped = drop_owner_record(run.project); !dropped) return dropped;
        }
    }
    RunMeta stamped = run;
    if (stored) {
        stamped.stamp = stored->stamp;
    } else {
        auto stamp = next_run_stamp();
        if (!stamp) return storage_failure(stamp.error());
        stamped.stamp = *stamp;
    }
    // A record stored over another owner's changes who may write the run: counted once written.
    std::optional<AccessCount::Change> taken_over;
    if (stored && stored->owner_id != run.owner_id) taken_over.emplace(access_);
    if (auto written = write_record_file(run_dir(run) / kRunFile, stamped); !written) return written;
    if (after) save_owner_record(run.project, *after);
    return {};
}

// Random, odd so never 0: nothing to keep, and never the same twice in practice.
StorageResult<std::int64_t> FileStorage::next_run_stamp() const {
    auto random = try_secure_random_u64();
    if (!random) return storage_failure(StorageError::io("no secure random number for a run stamp"));
    return static_cast<std::int64_t>((*random & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) | 1);
}


StorageResult<std::optional<RunChecks::Current>> FileStorage::run_now(const std::string& run_id) const {
    auto run = find_run(run_id);
    if (!run) return storage_failure(run.error());
    if (*run) return RunChecks::Current{(*run)->stamp, (*run)->owner_id};
    auto left = deletion_left(run_id);
    if (!left) return storage_failure(left.error());
    if (*left) return RunChecks::Current{.held = true};
    return std::nullopt;
}

StorageResult<void> FileStorage::upsert_run(const RunMeta& run) const {
    if (auto refused = check_run_location(run.project, run.run_id)) return storage_failure(std::move(*refused));
    if (auto refused = unwritable(run)) return storage_failure(std::move(*refused));
    auto held = lock();
    if (!held) return storage_failure(held.error());
    // Files a deletion has left under the id would show in the run.
    auto left = deletion_left(run.run_id);
    if (!left) return storage_failure(left.error());
    if (*left) return storage_failure(StorageError::id_reserved(run.run_id));
    auto stored = find_run(run.run_id);
    if (!stored) return storage_failure(stored.error());
    auto owner = recorded_project_owner(run.project);
    if (!owner) return storage_failure(owner.error());
    return write_run(run, *stored, *owner);
}

StorageResult<bool> FileStorage::create_run(const RunMeta& run, std::int64_t creator) const {
    if (auto refused = check_run_location(run.project, run.run_id)) return storage_failure(std::move(*refused));
    if (auto refused = unwritable(run)) return storage_failure(std::move(*refused));
    // Under the writer lock every other creator waits until this run is on disk.
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto left = deletion_left(run.run_id);
    if (!left) return storage_failure(left.error());
    if (*left) return storage_failure(StorageError::id_reserved(run.run_id));
    auto project = project_owner_locked(run.project);
    if (!project) return storage_failure(project.error());
    auto stored = find_run(run.run_id);
    if (!stored) return storage_failure(stored.error());
    if (!may_create_run(creator, project->owner, project->has_runs, *stored)) return false;
    if (auto written = write_run(run, *stored, *project); !written) return storage_failure(written.error());
    return true;
}

StorageResult<std::optional<RunMeta>> FileStorage::get_run(const std::string& run_id) const {
    // A run whose deletion has begun is gone for readers, as on SQLite, while its files go.
    if (id_reserved(run_id).value_or(false)) return std::nullopt;
    return find_run(run_id);
}

StorageResult<std::optional<RunDirections>> FileStorage::get_run_directions(
    const std::string& run_id, std::span<const std::string_view> keys) const {
    // Found as get_run finds the run: a deletion begun hides it, and any project may hold the id.
    if (id_reserved(run_id).value_or(false)) return std::nullopt;
    if (!plain_component(run_id)) return std::nullopt;
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto bytes = read_file(root_ / project / run_id / kRunFile);
        if (!bytes) return storage_failure(bytes.error());
        if (!*bytes) continue;
        auto run = read_run_directions(**bytes, keys);
        if (!run) return storage_failure(run.error());
        if (run->first == run_id) return std::move(run->second);
    }
    return std::nullopt;
}

StorageResult<std::vector<FileStorage::ListedRunFile>> FileStorage::run_page_files(const RunFilter& filter) const {
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    std::vector<ListedRunFile> listed;
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto dirs = list_directories(root_ / project);
        if (!dirs) return storage_failure(dirs.error());
        if (!*dirs) continue;  // deleted meanwhile
        for (const auto& dir : **dirs) {
            auto file = root_ / project / dir / kRunFile;
            auto bytes = read_file(file);
            if (!bytes) return storage_failure(bytes.error());
            if (!*bytes) continue;
            // No tree: only what the filter and the order need is kept.
            auto run = read_run_texts(**bytes, false);
            if (!run && left_out_of_listing(run.error(), file)) continue;
            if (!run) return storage_failure(run.error());
            if (matches(run->run, filter)) {
                listed.push_back({run->run.created_at, (*bytes)->size(), std::move(file), std::move(run->run.run_id),
                                  std::move(run->run.project)});
            }
        }
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const ListedRunFile& a, const ListedRunFile& b) { return a.created_at > b.created_at; });
    return page(std::move(listed), filter.limit, filter.offset);
}

StorageResult<std::vector<RunMeta>> FileStorage::list_runs(const RunFilter& filter) const {
    // Only the page is held: the other runs are read and dropped one at a time.
    auto listed = run_page_files(filter);
    if (!listed) return storage_failure(listed.error());
    std::vector<RunMeta> runs;
    runs.reserve(listed->size());
    for (const auto& one : *listed) {
        auto run = read_record_file<RunMeta>(one.file);
        if (!run && left_out_of_listing(run.error(), one.file)) continue;
        if (!run) return storage_failure(run.error());
        // A run deleted or changed since the first pass is left out, as a later listing would.
        if (*run && matches(**run, filter)) runs.push_back(std::move(**run));
    }
    return runs;
}

StorageResult<void> FileStorage::each_listed_run(const RunFilter& filter, const std::vector<RunSize>& page,
                                                 const std::function<bool(ListedRun&)>& visit) const {
    // The page's files, with texts for trees, one run held at a time.
    for (const RunSize& sized : page) {
        const auto file = root_ / sized.project / sized.run_id / kRunFile;
        auto bytes = read_file(file);
        if (!bytes) return storage_failure(bytes.error());
        // A run deleted or changed since the first pass is left out, as a later listing would.
        if (!*bytes) continue;
        auto run = read_run_texts(**bytes, true);
        bytes->reset();  // the file's bytes go before the visit
        if (!run && left_out_of_listing(run.error(), file)) continue;
        if (!run) return storage_failure(run.error());
        if (!matches(run->run, filter)) continue;
        // Summaries that do not read leave the run without them, as a page read without any.
        if (auto rows = read_run_summary(root_ / sized.project / sized.run_id)) run->summary = std::move(*rows);
        if (!visit(*run)) break;
    }
    return {};
}

StorageResult<std::vector<RunSize>> FileStorage::size_each_run(const RunFilter& filter) const {
    auto listed = run_page_files(filter);
    if (!listed) return storage_failure(listed.error());
    std::vector<RunSize> sizes;
    sizes.reserve(listed->size());
    for (auto& one : *listed) {
        // The summaries of the page's runs only, by their files.
        auto summary = size_run_summary(root_ / one.project / one.run_id);
        if (!summary) return storage_failure(summary.error());
        sizes.push_back({.run_id = std::move(one.run_id), .project = std::move(one.project), .bytes = one.bytes,
                         .summary_rows = summary->records, .summary_bytes = summary->bytes});
    }
    return sizes;
}

StorageResult<RecordsSize> FileStorage::size_runs(const RunFilter& filter) const {
    auto listed = run_page_files(filter);
    if (!listed) return storage_failure(listed.error());
    RecordsSize size{.records = listed->size()};
    for (const auto& one : *listed) size.bytes += one.bytes;
    return size;
}

StorageResult<void> FileStorage::each_run_config_keys(const RunFilter& filter,
                                                      const std::function<void(RunConfigKeys&)>& visit) const {
    // The page's runs are read one at a time, their configs as texts, and only their names are
    // kept past the read.
    auto listed = run_page_files(filter);
    if (!listed) return storage_failure(listed.error());
    for (const auto& one : *listed) {
        RunConfigKeys keys;
        {
            auto bytes = read_file(one.file);
            if (!bytes) return storage_failure(bytes.error());
            // A run deleted or changed since the first pass is left out, as a later listing would.
            if (!*bytes) continue;
            auto run = read_run_texts(**bytes, true);
            if (!run && left_out_of_listing(run.error(), one.file)) continue;
            if (!run) return storage_failure(run.error());
            if (!matches(run->run, filter)) continue;
            keys.run_id = std::move(run->run.run_id);
            keys.sweep_id = std::move(run->run.sweep_id);
            keys.config_keys = json_object_keys(run->config);
        }
        visit(keys);
    }
    return {};
}

StorageResult<std::vector<RunHeartbeat>> FileStorage::list_running_heartbeats(const std::optional<std::string>& after,
                                                                             std::size_t limit) const {
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    // The ids after `after` by their directories' names, with their projects: only names are held
    // until the files are read, one at a time, and no more of them than the page needs.
    std::vector<std::pair<std::string, std::string>> ids;
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto dirs = list_directories(root_ / project);
        if (!dirs) return storage_failure(dirs.error());
        if (!*dirs) continue;  // deleted meanwhile
        for (auto& dir : **dirs) {
            if (!after || dir > *after) ids.emplace_back(std::move(dir), project);
        }
    }
    std::ranges::sort(ids);
    std::vector<RunHeartbeat> found;
    for (const auto& [id, project] : ids) {
        if (found.size() >= limit) break;
        const auto file = root_ / project / id / kRunFile;
        auto bytes = read_file(file);
        if (!bytes) return storage_failure(bytes.error());
        if (!*bytes) continue;  // no run, or deleted meanwhile
        auto run = read_json<RunFileHeartbeat>(**bytes);
        // The sweep goes on with the other runs.
        if (!run && left_out_of_listing(json_failure(run.error()), file)) continue;
        if (!run) return storage_failure(json_failure(run.error()));
        // A file under another id's directory is no run of this id (find_run reads it so too).
        if (run->state != "running" || run->run_id != id) continue;
        found.push_back({.run_id = std::move(run->run_id), .heartbeat_at = run->heartbeat_at});
    }
    return found;
}

StorageResult<std::vector<std::string>> FileStorage::list_run_projects(std::int64_t owner_id) const {
    auto projects = list_directories(root_);
    if (!projects) return storage_failure(projects.error());
    if (!*projects) return storage_failure(io_error(ENOENT));
    std::vector<std::string> names;
    for (const auto& project : **projects) {
        if (project.starts_with('_')) continue;
        auto dirs = list_directories(root_ / project);
        if (!dirs) return storage_failure(dirs.error());
        if (!*dirs) continue;  // deleted meanwhile
        // One run at a time, and none of a project after the first of the owner's found in it.
        for (const auto& dir : **dirs) {
            const auto file = root_ / project / dir / kRunFile;
            auto run = read_record_file<RunFileOwner>(file);
            if (!run && left_out_of_listing(run.error(), file)) continue;
            if (!run) return storage_failure(run.error());
            if (*run && (*run)->owner_id == owner_id) {
                names.push_back(std::move((*run)->project));
                break;
            }
        }
    }
    std::ranges::sort(names);
    const auto [end, last] = std::ranges::unique(names);
    names.erase(end, last);
    return names;
}

StorageResult<RecordsSize> FileStorage::size_run_projects(std::int64_t owner_id) const {
    auto names = list_run_projects(owner_id);
    if (!names) return storage_failure(names.error());
    RecordsSize size{.records = names->size()};
    for (const auto& name : *names) size.bytes += name.size();
    return size;
}

StorageResult<std::vector<RunStateRow>> FileStorage::get_run_states(std::span<const std::string> run_ids) const {
    std::vector<RunStateRow> states;
    for (const std::string& id : run_ids) {
        auto run = get_run(id);
        if (!run) return storage_failure(run.error());
        if (*run) states.push_back({std::move((*run)->run_id), std::move((*run)->state), (*run)->owner_id});
    }
    return states;
}

StorageResult<std::int64_t> FileStorage::count_runs(const RunFilter& filter) const {
    // Counted one run at a time, none held.
    RunFilter every = filter;
    every.limit.reset();
    every.offset.reset();
    auto listed = run_page_files(every);
    if (!listed) return storage_failure(listed.error());
    return static_cast<std::int64_t>(listed->size());
}

StorageResult<void> FileStorage::heartbeat(const std::string& run_id, double ts) const {
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto run = require_run(run_id);
    if (!run) return storage_failure(run.error());
    run->heartbeat_at = ts;
    return write_record_file(run_dir(*run) / kRunFile, *run);
}

StorageResult<bool> FileStorage::set_run_state(const std::string& run_id, const RunStateChange& change) const {
    // Found and rewritten under the writer lock, which a deletion holds too: a run deleted
    // meanwhile is not found, never written back.
    auto held = lock();
    if (!held) return storage_failure(held.error());
    auto run = require_run(run_id);
    if (!run) return storage_failure(run.error());
    if (change.keep_final && (run->state == "finished" || run->state == "crashed" || run->state == "killed")) {
        return false;
    }
    if (change.stale && !(run->state == "running" && run->heartbeat_at &&
                          change.stale->now - *run->heartbeat_at > change.stale->timeout_secs)) {
        return false;
    }
    run->state = change.state;
    if (change.heartbeat_at) run->heartbeat_at = change.heartbeat_at;
    if (auto written = write_record_file(run_dir(*run) / kRunFile, *run); !written) {
        return storage_failure(written.error());
    }
    return true;
}

FileStorage::DeletingIds::DeletingIds(Deleting& deleting, std::vector<std::string> ids)
    : deleting_(deleting), ids_(std::move(ids)) {
    std::lock_guard guard(deleting_.mutex);
    for (const auto& id : ids_) deleting_.ids.insert(id);
}

FileStorage::DeletingIds::~DeletingIds() {
    std::lock_guard guard(deleting_.mutex);
    for (const auto& id : ids_) deleting_.ids.erase(deleting_.ids.find(id));
}

StorageResult<bool> FileStorage::id_reserved(const std::string& run_id) const {
    {
        std::lock_guard guard(deleting_.mutex);
        if (deleting_.ids.contains(run_id)) return true;
    }
    return deletion_left(run_id);
}

StorageResult<bool> FileStorage::deletion_left(const std::string& run_id) const {
    if (!plain_component(run_id)) return false;  // never stored
    return path_exists(root_ / kDeletingDir / run_id);
}

StorageResult<std::vector<std::string>> FileStorage::reserved_ids() const {
    auto dirs = list_directories(root_ / kDeletingDir);
    if (!dirs) return storage_failure(dirs.error());
    if (!*dirs) return std::vector<std::string>{};
    return std::move(**dirs);
}

StorageResult<Storage::DeletionEnd> FileStorage::finish_deletion(const std::string& run_id, std::stop_token stop) const {
    auto left = deletion_left(run_id);
    if (!left) return storage_failure(left.error());
    if (!*left) return DeletionEnd::NotReserved;
    auto removed = remove_tree(root_ / kDeletingDir / run_id, stop);
    if (!removed) return storage_failure(removed.error());
    return *removed ? DeletionEnd::Finished : DeletionEnd::Stopped;
}

StorageResult<void> FileStorage::hide_run_dir(const RunMeta& run) const {
    const std::filesystem::path from = run_dir(run);
    const std::filesystem::path deleting = root_ / kDeletingDir;
    if (auto made = make_directories(deleting); !made) return made;
    const std::filesystem::path to = deleting / run.run_id;
    if (::rename(from.c_str(), to.c_str()) == 0) {
        // Durable before any file goes: a crash from here on finds the deletion, not the run.
        if (auto synced = sync_dir(deleting); !synced) return synced;
        return sync_dir(from.parent_path());
    }
    const int failure = errno;
    // An earlier deletion of the id (a run stored twice under it) is still being finished.
    if (failure == EEXIST || failure == ENOTEMPTY) return storage_failure(StorageError::id_reserved(run.run_id));
    if (failure != EXDEV) return storage_failure(io_error(failure));
    // The project lives on another file system: removed in place, run.json last, so that a
    // deletion cut off leaves the run with part of its files, never its files without the run.
    auto removed = remove_tree(from, {}, kRunFile);
    if (!removed) return storage_failure(removed.error());
    return {};
}

StorageResult<void> FileStorage::drop_run_shares(const std::vector<std::string>& run_ids) const {
    if (run_ids.empty()) return {};
    auto shares = load<ShareInfo>(kSharesFile);
    if (!shares) return storage_failure(shares.error());
    const std::unordered_set<std::string> gone(run_ids.begin(), run_ids.end());
    const auto dropped = std::erase_if(
        *shares, [&](const ShareInfo& s) { return s.resource_type == "run" && gone.contains(s.resource_id); });
    if (dropped == 0) return {};
    return write_list_file(root_ / kSharesFile, *shares, FileMode::Secret);
}

StorageResult<void> FileStorage::drop_run_dashboards(const std::vector<std::string>& run_ids) const {
    if (run_ids.empty()) return {};
    auto dashboards = load<RunDashboardRow>(kRunDashboardsFile);
    if (!dashboards) return storage_failure(dashboards.error());
    const std::unordered_set<std::string> gone(run_ids.begin(), run_ids.end());
    const auto dropped = std::erase_if(*dashboards, [&](const RunDashboardRow& d) { return gone.contains(d.run_id); });
    if (dropped == 0) return {};
    return write_list_file(root_ / kRunDashboardsFile, *dashboards, collection_mode(kRunDashboardsFile));
}

namespace {

// A failure after the run went: the files left stay out of sight under a reserved id.
StorageError unfinished_file_deletion(const StorageError& e) {
    StorageError unfinished(e.kind(), "the run is deleted but not all of its files: " + e.message());
    if (e.is_unwritable()) return std::move(unfinished).unwritable();
    return unfinished;
}

}  // namespace

StorageResult<void> FileStorage::delete_run(const std::string& run_id) const {
    // Batches for the id are refused from before the lock is asked for until the files are gone.
    const DeletingIds deleting(deleting_, {run_id});
    std::optional<StorageError> first;
    {
        auto held = lock();
        if (!held) return storage_failure(held.error());
        auto run = require_run(run_id);
        if (!run) return storage_failure(run.error());
        // A record that cannot be read is rebuilt at the next check.
        auto owner = recorded_project_owner(run->project);
        if (auto hidden = hide_run_dir(*run); !hidden) {
            // Not moved: the run stands as it was. Moved but not synced: it is gone all the same.
            if (!deletion_left(run_id).value_or(false)) return hidden;
            keep_first(first, hidden);
        }
        record_run_removed(*run, owner.value_or(std::nullopt));
        keep_first(first, drop_run_shares({run_id}));
        keep_first(first, drop_run_dashboards({run_id}));
    }
    // Counted once the record is out of sight, not once its files are gone.
    access_.add();
    // Out of every scan's sight: the files go without the lock, which other writers take meanwhile.
    if (auto finished = finish_deletion(run_id); !finished)
        keep_first(first, storage_failure(unfinished_file_deletion(finished.error())));
    if (first) return storage_failure(std::move(*first));
    return {};
}

StorageResult<std::optional<std::int64_t>> FileStorage::get_project_owner(const std::string& project) const {
    if (check_project(project)) return std::nullopt;  // no run can be stored there
    auto found = find_project_owner(project);
    if (!found) return storage_failure(found.error());
    return found->owner;
}

StorageResult<std::uint64_t> FileStorage::delete_runs_by_project(const std::string& project) const {
    if (auto refused = check_project(project)) return storage_failure(std::move(*refused));
    // Every removal is tried; the first failure is reported once all were.
    std::optional<StorageError> first;
    std::vector<std::string> hidden;
    std::optional<DeletingIds> deleting;
    std::size_t count = 0;
    {
        auto held = lock();
        if (!held) return storage_failure(held.error());
        auto runs = scan_project(project);
        if (!runs) return storage_failure(runs.error());
        std::erase_if(*runs, [&](const RunMeta& run) { return run.project != project; });
        count = runs->size();
        std::vector<std::string> ids;
        for (const auto& run : *runs) ids.push_back(run.run_id);
        deleting.emplace(deleting_, std::move(ids));

        for (const auto& run : *runs) {
            auto moved = hide_run_dir(run);
            keep_first(first, moved);
            if (moved || deletion_left(run.run_id).value_or(false)) hidden.push_back(run.run_id);
        }
        // What else the project held; a run that could not be moved stays, with it.
        if (hidden.size() == runs->size()) keep_first(first, remove_below(root_, project));
        // The project directory has changed, or gone: the record, if it stays, matches no more.
        (void)drop_owner_record(project);
        keep_first(first, rewrite_collection<ReportRow>(kReportsFile, [&](std::vector<ReportRow>& reports) -> StorageResult<void> {
            std::erase_if(reports, [&](const ReportRow& r) { return r.project == project; });
            return {};
        }));
        keep_first(first, drop_run_shares(hidden));
        keep_first(first, drop_run_dashboards(hidden));
    }
    access_.add();  // as for delete_run
    for (const auto& run_id : hidden) {
        if (auto finished = finish_deletion(run_id); !finished)
            keep_first(first, storage_failure(unfinished_file_deletion(finished.error())));
    }
    if (first) return storage_failure(std::move(*first));
    return count;
}

}  // namespace vondrik
