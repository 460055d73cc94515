#pragma once

// The writes of one thread's group (the ingestion writer's batches taken together): appends to
// list files and replacements of record files are kept in memory while the group is open and
// written once per file when it commits. Each call still gets its own outcome when it is made.
// The group holds the data directory's writer lock from its start to its end.

#include "core/storage/file/series_files.hpp"
#include "core/storage/file/writer_lock.hpp"
#include "core/storage/file/written_files.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::file_store {

class WriteGroup {
public:
    WriteGroup(const void* store, WriterLock lock, WrittenFiles& written);
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    // The group open on this thread for the store, if any.
    static WriteGroup* active(const void* store);

    // The stored rows, then the group's rows that can be stored, kept until the commit. A row
    // that would not read back is left out and reported once the others are staged.
    template <JsonRecordType Row>
    StorageResult<void> append(const fs::path& file, std::span<const Row> rows, const std::vector<std::size_t>& group) {
        Pending* pending = find(file);
        if (!pending) {
            auto list = list_for_append<Row>(file, written_);
            if (!list) return storage_failure(list.error());
            // A group of many series must not run out of file descriptors, nor hold their
            // stored rows in memory: past a bound, files are opened again at the commit.
            if (list->source && open_sources_ >= kMaxOpenSources) let_go(*list);
            if (list->source) ++open_sources_;
            pending = &add(file, std::move(*list));
        }
        bool added = false;
        auto refused = append_to_list(pending->list, rows, group, added);
        pending->changed = pending->changed || added;
        if (refused) return storage_failure(std::move(*refused));
        return {};
    }

    // A record file's new content, replacing whatever an earlier call of the group gave it.
    StorageResult<void> replace(const fs::path& file, std::string bytes);
    // The content an earlier call of the group gave a record file; null when none did.
    const std::string* replaced(const fs::path& file) const;

    // Writes every changed file: all of them to their temporary files first, each file replaced
    // keeping its old version under a second name (when there are several), then each renamed
    // into place. All or nothing: when a temporary file cannot be written nothing has changed;
    // when a rename or the sync after fails, the files already renamed get their old versions
    // back by a rename, which needs no space. Only when that cannot be done (a single file whose
    // directory sync failed, a rename back that failed) do files keep the new rows: the failure
    // then no longer passes later, so that nobody stores them again.
    StorageResult<void> commit();

private:
    struct Pending {
        fs::path path;
        bool is_list = false;
        ListContent list;   // a list file: what it will hold
        std::string bytes;  // a record file: what it will hold
        bool changed = false;
    };

    Pending* find(const fs::path& file);
    Pending& add(const fs::path& file, ListContent list);
    Pending& add(const fs::path& file, std::string bytes);
    void clear();

    static constexpr std::size_t kMaxOpenSources = 64;

    const void* store_;
    std::size_t open_sources_ = 0;
    WriterLock lock_;
    WrittenFiles& written_;
    std::vector<Pending> pending_;
    std::map<std::string, std::size_t> index_;
};

}  // namespace vondrik::file_store
