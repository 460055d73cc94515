/*
 * Converts run states to the texts stored for them and back; a stored text that is not a final
 * state reads as Running.
 */
#include "core/run_manager/run_state.hpp"

namespace vondrik {

std::string_view run_state_name(RunState state) {
    switch (state) {
        case RunState::Running: return "running";
        case RunState::Finished: return "finished";
        case RunState::Crashed: return "crashed";
        case RunState::Killed: return "killed";
    }
    // A value outside the enum falls back to "running".
    return "running";
}

RunState run_state_from_stored(std::string_view stored) {
    if (stored == "finished") return RunState::Finished;
    if (stored == "crashed") return RunState::Crashed;
    if (stored == "killed") return RunState::Killed;
    // Every other stored text, "archived" included, reads as running.
    return RunState::Running;
}

}  // namespace vondrik
