#include "core/storage/file/write_group.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unistd.h>

namespace vondrik::file_store {

namespace {

struct Active {
    const void* store = nullptr;
    WriteGroup* group = nullptr;
};

thread_local Active t_active;

}  // namespace

WriteGroup::WriteGroup(const void* store, WriterLock lock, WrittenFiles& written)
    : store_(store), lock_(std::move(lock)), written_(written) {
    t_active = Active{store_, this};
}

WriteGroup::~WriteGroup() {
    if (t_active.group == this) t_active = Active{};
}

WriteGroup* WriteGroup::active(const void* store) {
    return t_active.store == store ? t_active.group : nullptr;
}

void WriteGroup::clear() {
    pending_.clear();
    index_.clear();
    open_sources_ = 0;
}

WriteGroup::Pending* WriteGroup::find(const fs::path& file) {
    auto it = index_.find(file.native());
    return it == index_.end() ? nullptr : &pending_[it->second];
}

WriteGroup::Pending& WriteGroup::add(const fs::path& file, ListContent list) {
    index_.emplace(file.native(), pending_.size());
    Pending& pending = pending_.emplace_back();
    pending.path = file;
    pending.is_list = true;
    pending.list = std::move(list);
    return pending;
}

WriteGroup::Pending& WriteGroup::add(const fs::path& file, std::string bytes) {
    index_.emplace(file.native(), pending_.size());
    Pending& pending = pending_.emplace_back();
    pending.path = file;
    pending.bytes = std::move(bytes);
    return pending;
}

StorageResult<void> WriteGroup::replace(const fs::path& file, std::string bytes) {
    Pending* pending = find(file);
    if (!pending) pending = &add(file, std::string());
    pending->bytes = std::move(bytes);
    pending->changed = true;
    return {};
}

const std::string* WriteGroup::replaced(const fs::path& file) const {
    auto it = index_.find(file.native());
    if (it == index_.end() || pending_[it->second].is_list) return nullptr;
    return &pending_[it->second].bytes;
}

namespace {

// The second name of a file's old version while a commit replaces it.
fs::path old_version(const fs::path& path) {
    fs::path old = path;
    old += ".old";
    return old;
}

// Keeps the file's current version under its second name (a link: no byte is written); false
// when there is no file yet. A second name left by a commit cut off before is replaced.
StorageResult<bool> keep_old_version(const fs::path& path) {
    const fs::path old = old_version(path);
    if (::link(path.c_str(), old.c_str()) == 0) return true;
    if (errno == EEXIST && ::unlink(old.c_str()) == 0 && ::link(path.c_str(), old.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return storage_failure(io_error(errno));
}

}  // namespace

StorageResult<void> WriteGroup::commit() {
    struct Ready {
        const Pending* pending;
        PreparedFile file;
        bool had_old;
    };
    std::vector<Ready> ready;
    // A single file needs no second name: a failed rename changes nothing (see undo for a sync).
    const bool keep_old = std::ranges::count_if(pending_, [](const Pending& p) { return p.changed; }) > 1;
    std::uint64_t replaced = 0;
    for (const Pending& pending : pending_) {
        if (pending.changed && pending.is_list) replaced += pending.list.kept;
    }
    const WrittenFiles::Replacing replacing(written_, replaced);
    // Nothing renamed yet: the temporary files and second names go, the files are as they were.
    auto drop_ready = [&](StorageError failure) -> StorageResult<void> {
        for (const Ready& r : ready) {
            discard_prepared(r.file);
            if (r.had_old) ::unlink(old_version(r.file.path).c_str());
        }
        clear();
        return storage_failure(std::move(failure));
    };
    for (const Pending& pending : pending_) {
        if (!pending.changed) continue;
        auto prepared = pending.is_list ? prepare_list(pending.path, pending.list) : prepare_atomic(pending.path, pending.bytes);
        if (!prepared) return drop_ready(prepared.error());
        StorageResult<bool> kept = false;
        if (keep_old) kept = keep_old_version(pending.path);
        if (!kept) {
            discard_prepared(*prepared);
            return drop_ready(kept.error());
        }
        ready.push_back(Ready{&pending, std::move(*prepared), *kept});
    }
    std::set<fs::path> dirs;
    for (const Ready& r : ready) dirs.insert(r.file.path.parent_path());
    // The first `renamed` files are in place: each gets its old version back (or goes, when it is
    // new), the others are dropped.
    auto undo = [&](std::size_t renamed, StorageError failure) -> StorageResult<void> {
        bool restored = true;
        for (std::size_t j = 0; j < ready.size(); ++j) {
            const Ready& r = ready[j];
            const fs::path old = old_version(r.file.path);
            if (j >= renamed) {
                discard_prepared(r.file);
                if (r.had_old) ::unlink(old.c_str());
                continue;
            }
            written_.forget(r.file.path);
            // A single file replaced has no old version to go back to: it keeps the new rows.
            const bool back = r.had_old    ? ::rename(old.c_str(), r.file.path.c_str()) == 0
                              : keep_old ? ::unlink(r.file.path.c_str()) == 0 || errno == ENOENT
                                         : false;
            restored = restored && back;
        }
        for (const auto& dir : dirs) (void)sync_dir(dir);
        clear();
        if (restored) return storage_failure(std::move(failure));
        return storage_failure(StorageError(
            failure.kind(), failure.message() + "; some files could not be put back and keep the rows of this write"));
    };
    for (std::size_t i = 0; i < ready.size(); ++i) {
        if (auto published = publish_atomic(ready[i].file, false); !published) return undo(i, published.error());
    }
    for (const auto& dir : dirs) {
        if (auto synced = sync_dir(dir); !synced) return undo(ready.size(), synced.error());
    }
    for (const Ready& r : ready) {
        if (r.pending->is_list) written_.remember(r.file.path, r.file.stamp);
        if (r.had_old) ::unlink(old_version(r.file.path).c_str());
    }
    clear();
    return {};
}

}  // namespace vondrik::file_store
