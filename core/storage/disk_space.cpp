#include "core/storage/disk_space.hpp"

#include <sys/statvfs.h>

namespace vondrik {

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

SpaceCheck judge_space(std::uint64_t needed, std::uint64_t free, std::uint64_t backlog) {
    const std::uint64_t available = free > backlog ? free - backlog : 0;
    if (needed <= available) return SpaceCheck{};
    return SpaceCheck{SpaceCheck::Fit::Short, needed, available};
}

}  // namespace vondrik
