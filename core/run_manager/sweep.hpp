#pragma once

// One round of the server's heartbeat sweep; the server runs it on a timer.

#include "core/run_manager/run_manager.hpp"

#include <chrono>
#include <string_view>

namespace vondrik {

inline constexpr std::chrono::seconds kHeartbeatSweepInterval{30};
inline constexpr std::string_view kSweepLogTarget = "vondrik_server";

// Runs check_timeouts and logs its outcome: the number of runs marked crashed when above 0,
// the failure's display text otherwise.
void run_heartbeat_sweep_once(const RunManager& manager);

}  // namespace vondrik
