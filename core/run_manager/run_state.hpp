#pragma once

#include <string_view>

namespace vondrik {

// The states the run manager tells apart. Stored texts other than "finished", "crashed" and
// "killed" ("archived" included) read as running.
enum class RunState { Running, Finished, Crashed, Killed };

// "running", "finished", "crashed", "killed"
std::string_view run_state_name(RunState state);

RunState run_state_from_stored(std::string_view stored);

// Finished, crashed and killed are never left.
inline bool is_final(RunState state) { return state != RunState::Running; }

}  // namespace vondrik
