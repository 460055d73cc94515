// The ingestion writer's session on the file store: a group holds the writer lock, keeps the
// group's appends and summaries in memory and writes each file once at its commit.

#include "core/storage/file/file_storage.hpp"

#include <memory>

namespace vondrik {

namespace {

constexpr std::size_t kMaxFileGroupBatches = 1024;

class FileWriteSession final : public WriteSession {
public:
    FileWriteSession(const FileStorage& store, file_store::WrittenFiles& written) : store_(store), written_(written) {}

    StorageResult<bool> begin_group() override {
        group_.reset();
        auto held = file_store::WriterLock::acquire(store_.root());
        if (!held) return storage_failure(held.error());
        group_ = std::make_unique<file_store::WriteGroup>(&store_, std::move(*held), written_);
        return true;
    }

    // A failed call fails alone: the group holds only what each call managed to stage.
    bool group_intact() const override { return group_ != nullptr; }

    StorageResult<void> commit_group() override {
        if (!group_) return {};
        auto done = group_->commit();
        group_.reset();
        return done;
    }

    void rollback_group() override { group_.reset(); }

    // A group's cost is a synced write per file, whatever the number of rows: many small
    // batches (a script logging step by step) share them, bounded by the writer's row limit.
    std::size_t max_group_batches() const override { return kMaxFileGroupBatches; }

private:
    const FileStorage& store_;
    file_store::WrittenFiles& written_;
    std::unique_ptr<file_store::WriteGroup> group_;
};

}  // namespace

StorageResult<std::unique_ptr<WriteSession>> FileStorage::open_write_session() const {
    return std::make_unique<FileWriteSession>(*this, written_);
}

}  // namespace vondrik
