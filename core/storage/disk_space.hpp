#pragma once

// The free space of the disk under a path, and the judgement of a write against it, shared by
// the backends' checks before a batch is acknowledged (Storage::check_space).

#include "core/storage/storage.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vondrik {

// Bytes an unprivileged writer may still take on the file system holding `path`; nullopt when
// it cannot be told.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// The free space of a storage's disk as checks before acknowledging read it: statvfs costs
// microseconds on some file systems, too much for every small batch, so a quick look takes a
// reading up to kRecentFor old; a full check always reads it anew.
class DiskFreeSpace {
public:
    static constexpr std::chrono::milliseconds kRecentFor{100};
    std::optional<std::uint64_t> now(const std::filesystem::path& path) const;
    std::optional<std::uint64_t> recent(const std::filesystem::path& path) const;

private:
    mutable std::atomic<std::int64_t> read_at_ns_{0};  // 0: never read
    mutable std::atomic<std::uint64_t> free_{0};
};

// Fits when `needed` bytes fit in what is free beyond `backlog`, else Short with both figures.
SpaceCheck judge_space(std::uint64_t needed, std::uint64_t free, std::uint64_t backlog);

}  // namespace vondrik
