/*
 * Reads free disk space with statvfs and caches the latest reading with its steady-clock time, so
 * recent can answer within kRecentFor without another system call. judge_space subtracts a backlog
 * from the free space before comparing it with a need.
 */
#include "core/storage/disk_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace vondrik {

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    // An empty path asks about the current directory.
    if (::statvfs(path.empty() ? "." : path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users; multiplying by the fragment size
    // f_frsize gives bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<std::uint64_t> DiskFreeSpace::now(const std::filesystem::path& path) const {
    const auto free = free_disk_bytes(path);
    if (!free) return std::nullopt;
    free_.store(*free, std::memory_order_relaxed);
    const auto at = std::chrono::steady_clock::now().time_since_epoch();
    // Kept at least 1, because 0 in recent means "never read". The release store follows the store
    // to free_, so a reader whose acquire load sees this time also sees the value.
    read_at_ns_.store(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(at).count()),
                      std::memory_order_release);
    return free;
}

std::optional<std::uint64_t> DiskFreeSpace::recent(const std::filesystem::path& path) const {
    const std::int64_t at = read_at_ns_.load(std::memory_order_acquire);
    const auto age = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(at);
    // A failed refresh returns nullopt and leaves the cached reading as it was.
    if (at == 0 || age > kRecentFor) return now(path);
    return free_.load(std::memory_order_relaxed);
}

SpaceCheck judge_space(std::uint64_t needed, std::uint64_t free, std::uint64_t backlog) {
    // A backlog at or above free leaves 0 instead of wrapping: with free 100 and backlog 150,
    // needing 1 gives Short with needed 1 and available 0.
    const std::uint64_t available = free > backlog ? free - backlog : 0;
    // Returns a default SpaceCheck when the need fits; otherwise Short, carrying both figures.
    if (needed <= available) return SpaceCheck{};
    return SpaceCheck{SpaceCheck::Fit::Short, needed, available};
}

}  // namespace vondrik
