/*
 * Runs one heartbeat sweep, logs its result and classifies a failure as Passing or Failed, which
 * sweep_held_until uses to delay the next round.
 */
#include "core/run_manager/sweep.hpp"

#include "core/log/logger.hpp"

namespace vondrik {

SweepOutcome run_heartbeat_sweep_once(const RunManager& manager) {
    const auto crashed = manager.check_timeouts();
    if (!crashed) {
        // Io failures count as passing alongside those that report passes_later, so they hold the
        // sweep rather than count as Failed.
        const bool passing = crashed.error().passes_later() || crashed.error().kind() == StorageError::Kind::Io;
        log::warn(kSweepLogTarget, "check_timeouts failed: " + crashed.error().display());
        return passing ? SweepOutcome::Passing : SweepOutcome::Failed;
    }
    // A sweep that marked no run is not logged.
    if (*crashed > 0) {
        log::warn(kSweepLogTarget, "runs timed out and marked crashed", {{"crashed", *crashed}});
    }
    return SweepOutcome::Done;
}

}  // namespace vondrik
