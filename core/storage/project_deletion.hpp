#pragma once

// Whether a project may be deleted with its runs. A backend that refuses running runs decides it
// in the one step that also deletes them, so a run resumed meanwhile is either seen or waits
// until the project is gone, and no run created meanwhile is left behind.

#include "core/storage/storage_error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vondrik {

// The refusal for a project of which `running` runs are in state "running", if any are.
inline std::optional<StorageError> project_deletion_refusal(std::int64_t running) {
    if (running == 0) return std::nullopt;
    return StorageError::invalid_operation(fmt::format("project has {} running run(s)", running));
}

}  // namespace vondrik
