#include "core/run_manager/sweep.hpp"

#include "core/log/logger.hpp"

namespace vondrik {

void run_heartbeat_sweep_once(const RunManager& manager) {
    const auto crashed = manager.check_timeouts();
    if (!crashed) {
        log::warn(kSweepLogTarget, "check_timeouts failed: " + crashed.error().display());
        return;
    }
    if (*crashed > 0) {
        log::warn(kSweepLogTarget, "runs timed out and marked crashed", {{"crashed", *crashed}});
    }
}

}  // namespace vondrik
