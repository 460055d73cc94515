#pragma once

// The free space of the disk under a path, and the judgement of a write against it, shared by
// the backends' checks before a batch is acknowledged (Storage::check_space).

#include "core/storage/storage.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vondrik {

// Bytes an unprivileged writer may still take on the file system holding `path`; nullopt when
// it cannot be told.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Fits when `needed` bytes fit in what is free beyond `backlog`, else Short with both figures.
SpaceCheck judge_space(std::uint64_t needed, std::uint64_t free, std::uint64_t backlog);

}  // namespace vondrik
