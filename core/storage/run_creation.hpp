#pragma once

// Who may add a run to a project. Every backend applies the rule inside the one step that also
// stores the run, so two users creating the first runs of a new project at once cannot both
// pass it: the second sees the first one's run.

#include "core/domain/records.hpp"

#include <cstdint>
#include <optional>

namespace vondrik {

// May `creator` store a run in a project whose owner is `project_owner` (get_project_owner's
// answer) and which already holds runs or not, under an id that `existing` already names or not?
// Their own project or one without runs, yes; another user's project, no, nor one whose runs all
// lack an owner (a training script's, the administrators' to change). Creating over an existing
// id rewrites that run, so only its owner may.
inline bool may_create_run(std::int64_t creator, std::optional<std::int64_t> project_owner, bool project_has_runs,
                           const std::optional<RunMeta>& existing) {
    if (project_owner ? *project_owner != creator : project_has_runs) return false;
    return !existing || existing->owner_id == creator;
}

}  // namespace vondrik
