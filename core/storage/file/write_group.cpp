#include "core/storage/file/write_group.hpp"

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
    // "[]" alone stands for a file that does not exist yet.
    pending.stored_tail = list.kept > 0 || list.tail != "[]" ? list.tail.size() : 0;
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

void WriteGroup::restore(const Pending& pending) {
    written_.forget(pending.path);
    if (pending.stored_tail == 0) {
        ::unlink(pending.path.c_str());
        return;
    }
    // The new file begins with the kept part of the old one, so that part is copied back from it.
    std::string tail = pending.list.tail.substr(0, pending.stored_tail - 1);
    tail.push_back(']');
    auto current = open_file(pending.path);
    if (!current || !*current) return;
    auto prepared = prepare_atomic(pending.path, tail, FileMode::Shared, &**current, pending.list.kept);
    if (prepared && publish_atomic(*prepared)) written_.remember(pending.path, prepared->stamp);
}

StorageResult<void> WriteGroup::commit() {
    std::vector<std::pair<const Pending*, PreparedFile>> prepared;
    for (const Pending& pending : pending_) {
        if (!pending.changed) continue;
        auto ready = pending.is_list ? prepare_list(pending.path, pending.list) : prepare_atomic(pending.path, pending.bytes);
        if (!ready) {
            for (const auto& [_, file] : prepared) discard_prepared(file);
            clear();
            return storage_failure(ready.error());
        }
        prepared.emplace_back(&pending, std::move(*ready));
    }
    // A failed rename or directory sync puts the lists already renamed back as they were, so
    // a failed commit leaves their rows unstored. Summary files are rewritten whole by every
    // batch and are left as they are.
    auto undo = [&](std::size_t renamed, StorageError failure) -> StorageResult<void> {
        for (std::size_t j = renamed; j < prepared.size(); ++j) discard_prepared(prepared[j].second);
        for (std::size_t j = 0; j < renamed; ++j) {
            if (prepared[j].first->is_list) restore(*prepared[j].first);
        }
        clear();
        return storage_failure(std::move(failure));
    };
    std::set<fs::path> dirs;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const auto& [pending, file] = prepared[i];
        if (auto published = publish_atomic(file, false); !published) return undo(i, published.error());
        if (pending->is_list) written_.remember(file.path, file.stamp);
        dirs.insert(file.path.parent_path());
    }
    for (const auto& dir : dirs) {
        if (auto synced = sync_dir(dir); !synced) return undo(prepared.size(), synced.error());
    }
    clear();
    return {};
}

}  // namespace vondrik::file_store
