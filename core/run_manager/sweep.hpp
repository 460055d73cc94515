#pragma once

// One round of the server's heartbeat sweep; the server runs it on a timer.

#include "core/run_manager/run_manager.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace vondrik {

inline constexpr std::chrono::seconds kHeartbeatSweepInterval{30};
inline constexpr std::string_view kSweepLogTarget = "vondrik_server";

// What one round came to.
enum class SweepOutcome {
    Done,
    // Storage failed for a cause that passes (descriptors or memory running out, a failing disk,
    // a lock): heartbeats may have failed alike, so the server marks no run crashed until a whole
    // time-out has passed since (sweep_held_until).
    Passing,
    Failed,
};

// Runs check_timeouts and logs its outcome: the number of runs marked crashed when above 0,
// the failure's display text otherwise.
SweepOutcome run_heartbeat_sweep_once(const RunManager& manager);

// The sweep's next round after `outcome`, due at `due`: a round that failed for a passing cause
// holds the sweep for `timeout` from `now`, so that clients whose heartbeats failed meanwhile
// have a whole time-out to land one once storage works again.
inline std::chrono::steady_clock::time_point sweep_held_until(SweepOutcome outcome,
                                                              std::chrono::steady_clock::time_point due,
                                                              std::chrono::steady_clock::time_point now,
                                                              std::chrono::steady_clock::duration timeout) {
    return outcome == SweepOutcome::Passing ? std::max(due, now + timeout) : due;
}

}  // namespace vondrik
