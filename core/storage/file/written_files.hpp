#pragma once

// The versions of list files that this store wrote itself. A list file is checked whole when it
// is first read for an append; while it still stands as this store wrote it, later appends put
// their rows after the stored bytes without reading every row back. Only the stamp is kept,
// never content, and a file changed or replaced by anyone else no longer matches.
// It also keeps what a check of the disk's space needs to know of the store's own writes: the
// largest list file seen, and the bytes of the old versions that commits under way are replacing.

#include "core/storage/file/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
        seen_size(stamp.size);
    }

    // The largest list file this store has written or sized (it never shrinks).
    std::uint64_t largest() const { return largest_.load(std::memory_order_relaxed); }
    void seen_size(std::int64_t bytes) {
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
        std::uint64_t known = largest_.load(std::memory_order_relaxed);
        while (size > known && !largest_.compare_exchange_weak(known, size, std::memory_order_relaxed)) {
        }
    }

    // Old versions being replaced by a commit under way: their space comes back when it ends,
    // whether their new versions took their place or were dropped.
    std::uint64_t replacing() const { return replacing_.load(std::memory_order_relaxed); }
    class Replacing {
    public:
        Replacing(WrittenFiles& files, std::uint64_t bytes) : files_(files), bytes_(bytes) {
            files_.replacing_.fetch_add(bytes_, std::memory_order_relaxed);
        }
        ~Replacing() { files_.replacing_.fetch_sub(bytes_, std::memory_order_relaxed); }
        Replacing(const Replacing&) = delete;
        Replacing& operator=(const Replacing&) = delete;

    private:
        WrittenFiles& files_;
        std::uint64_t bytes_;
    };

    void forget(const fs::path& path) {
        std::lock_guard lock(mutex_);
        stamps_.erase(path.native());
    }

private:
    static constexpr std::size_t kMaxFiles = 1 << 16;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, FileStamp> stamps_;
    std::atomic<std::uint64_t> largest_{0};
    std::atomic<std::uint64_t> replacing_{0};
};

}  // namespace vondrik::file_store
