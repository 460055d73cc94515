// Each project's owner record: the check of every run write answers from it without reading a
// run file while it matches the project directory and the run it names, and rebuilds it from the
// run files, under the lock, when it does not (runs added or removed by an older program, a
// record lost in a crash).

#include "core/domain/record_json.hpp"
#include "core/storage/file/file_names.hpp"
#include "core/storage/file/file_storage.hpp"

#include <cerrno>
#include <unistd.h>

namespace vondrik {

using namespace file_store;

namespace {

// The record as stored: the answer, and the stamps it held for.
struct OwnerRecordFile {
    std::string project;
    bool has_runs = false;
    std::optional<std::int64_t> owner_id;
    std::optional<std::string> run_dir;
    double created_at = 0.0;
    std::uint64_t run_dir_inode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t links = 0;
};

}  // namespace

template <>
struct JsonRecord<OwnerRecordFile> {
    static constexpr std::string_view name = "ProjectOwnerRecord";
    static constexpr auto fields = std::to_array({
        json_field<&OwnerRecordFile::project>("project"),
        json_field<&OwnerRecordFile::has_runs>("has_runs"),
        json_field<&OwnerRecordFile::owner_id>("owner_id"),
        json_field<&OwnerRecordFile::run_dir>("run_dir"),
        json_field<&OwnerRecordFile::created_at>("created_at"),
        json_field<&OwnerRecordFile::run_dir_inode>("run_dir_inode"),
        json_field<&OwnerRecordFile::device>("device"),
        json_field<&OwnerRecordFile::inode>("inode"),
        json_field<&OwnerRecordFile::size>("size"),
        json_field<&OwnerRecordFile::modified_ns>("modified_ns"),
        json_field<&OwnerRecordFile::links>("links"),
    });
};

namespace {

std::filesystem::path owner_record_path(const std::filesystem::path& root, const std::string& project) {
    return root / kProjectsDir / project / kOwnerFile;
}

// The project's record, when one reads and is the project's: one that does not is rebuilt.
StorageResult<std::optional<OwnerRecordFile>> read_owner_record(const std::filesystem::path& root,
                                                                const std::string& project) {
    auto bytes = read_file(owner_record_path(root, project));
    if (!bytes) return storage_failure(bytes.error());
    if (!*bytes) return std::nullopt;
    auto record = read_json<OwnerRecordFile>(**bytes);
    if (!record || record->project != project || record->owner_id.has_value() != record->run_dir.has_value()) {
        return std::nullopt;
    }
    return std::move(*record);
}

DirStamp stamp_of_record(const OwnerRecordFile& record) {
    return DirStamp{.stamp = {.device = record.device,
                              .inode = record.inode,
                              .size = record.size,
                              .modified_ns = record.modified_ns},
                    .links = record.links};
}

}  // namespace

StorageResult<std::optional<FileStorage::ProjectOwner>> FileStorage::recorded_project_owner(
    const std::string& project) const {
    auto dir = stamp_directory(root_ / project);
    if (!dir) return storage_failure(dir.error());
    if (!*dir) return ProjectOwner{};  // no project directory, no runs
    auto record = read_owner_record(root_, project);
    if (!record) return storage_failure(record.error());
    if (!*record || stamp_of_record(**record) != **dir) return std::nullopt;
    ProjectOwner owner{.has_runs = (*record)->has_runs, .owner = (*record)->owner_id, .run_dir = {}, .created_at = 0.0};
    if ((*record)->run_dir) {
        // The run it names, checked too: still the directory the record was written for.
        auto run = stamp_directory(root_ / project / *(*record)->run_dir);
        if (!run) return storage_failure(run.error());
        if (!*run || (*run)->stamp.inode != (*record)->run_dir_inode) return std::nullopt;
        owner.run_dir = std::move(*(*record)->run_dir);
        owner.created_at = (*record)->created_at;
    }
    return owner;
}

StorageResult<FileStorage::ProjectOwner> FileStorage::find_project_owner(const std::string& project) const {
    auto recorded = recorded_project_owner(project);
    if (!recorded) return storage_failure(recorded.error());
    if (*recorded) return std::move(**recorded);
    // Rebuilt under the lock: a writer between its run's directory and its record is waited for,
    // and no scan misses a run whose file is being written.
    auto held = lock();
    if (!held) return storage_failure(held.error());
    return project_owner_locked(project);
}

StorageResult<FileStorage::ProjectOwner> FileStorage::project_owner_locked(const std::string& project) const {
    auto recorded = recorded_project_owner(project);
    if (!recorded) return storage_failure(recorded.error());
    if (*recorded) return std::move(**recorded);
    // Of equally old runs, the one the stale record named stays the owner's.
    std::string keep_tie;
    if (auto stale = read_owner_record(root_, project); stale && *stale && (*stale)->run_dir) {
        keep_tie = std::move(*(*stale)->run_dir);
    }
    auto scanned = scan_project_owner(project, keep_tie);
    if (!scanned) return storage_failure(scanned.error());
    save_owner_record(project, *scanned);
    return scanned;
}

void FileStorage::save_owner_record(const std::string& project, const ProjectOwner& owner) const {
    // Under the lock nothing changes the stamps between the answer and the record.
    auto dir = stamp_directory(root_ / project);
    if (!dir || !*dir) {
        (void)drop_owner_record(project);
        return;
    }
    OwnerRecordFile record{.project = project,
                           .has_runs = owner.has_runs,
                           .owner_id = owner.owner,
                           .run_dir = std::nullopt,
                           .created_at = 0.0,
                           .run_dir_inode = 0,
                           .device = (*dir)->stamp.device,
                           .inode = (*dir)->stamp.inode,
                           .size = (*dir)->stamp.size,
                           .modified_ns = (*dir)->stamp.modified_ns,
                           .links = (*dir)->links};
    if (owner.owner) {
        auto run = stamp_directory(root_ / project / owner.run_dir);
        if (!run || !*run) {
            (void)drop_owner_record(project);
            return;
        }
        record.run_dir = owner.run_dir;
        record.created_at = owner.created_at;
        record.run_dir_inode = (*run)->stamp.inode;
    }
    std::string out;
    write_json(out, record);
    // Not written: the record there no longer matches the directory, or never did.
    if (!write_atomic(owner_record_path(root_, project), out)) (void)drop_owner_record(project);
}

StorageResult<void> FileStorage::drop_owner_record(const std::string& project) const {
    const auto path = owner_record_path(root_, project);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return storage_failure(io_error(errno));
    ::rmdir(path.parent_path().c_str());  // the project's directory of records, when empty
    return {};
}

void FileStorage::record_run_removed(const RunMeta& run, const std::optional<ProjectOwner>& before) const {
    if (!before) return;  // no record matched: the next check rebuilds it anyway
    // Its owner's run gone, or perhaps its last run: only the run files can tell the answer now.
    if (before->run_dir == run.run_id || !before->owner) {
        (void)drop_owner_record(run.project);
        return;
    }
    save_owner_record(run.project, *before);
}

}  // namespace vondrik
