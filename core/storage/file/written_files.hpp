#pragma once

// The versions of list files that this store wrote itself. A list file is checked whole when it
// is first read for an append; while it still stands as this store wrote it, later appends put
// their rows after the stored bytes without reading every row back. Only the stamp is kept,
// never content, and a file changed or replaced by anyone else no longer matches.

#include "core/storage/file/file_io.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace vondrik::file_store {

class WrittenFiles {
public:
    bool wrote(const fs::path& path, const FileStamp& stamp) const {
        std::lock_guard lock(mutex_);
        auto it = stamps_.find(path.native());
        return it != stamps_.end() && it->second == stamp;
    }

    void remember(const fs::path& path, const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        // Forgetting only costs one full check at the next append.
        if (stamps_.size() >= kMaxFiles) stamps_.clear();
        stamps_[path.native()] = stamp;
    }

    void forget(const fs::path& path) {
        std::lock_guard lock(mutex_);
        stamps_.erase(path.native());
    }

private:
    static constexpr std::size_t kMaxFiles = 1 << 16;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, FileStamp> stamps_;
};

}  // namespace vondrik::file_store
