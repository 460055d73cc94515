#include "server/app/ingest_drain.hpp"

#include "server/log_targets.hpp"

#include <cstdio>
#include <cstdlib>

namespace vondrik {

void finish_ingestion(IngestQueue& queue, std::thread& writer, log::LogGuard& log_guard,
                      std::chrono::milliseconds stall_limit) {
    queue.close();
    if (queue.wait_settled(queue.accepted(), stall_limit) == IngestQueue::WaitResult::Settled) {
        writer.join();  // nothing is left to it but ending
        return;
    }
    // The queued batches go now, and the batches in the writer's hands go with the process.
    const std::size_t queued = queue.close_receiver();
    const std::uint64_t dropped = queued + queue.in_hand_at_close();
    log::warn(kServerLog, "ingest batches dropped at shutdown", {{"count", dropped}});
    // The writer is still inside a storage call or a tap, holding the storage, the taps and,
    // through the live-event tap, a way into the I/O context. Returning would run the
    // destructors of all of them (and the static ones at exit) under its feet, so the process
    // ends here without running any: the log is written out first, and a write cut off in the
    // middle is what storage already survives when the power goes.
    log_guard = log::LogGuard{};
    std::fflush(nullptr);
    std::_Exit(kDroppedBatchesExitStatus);
}

}  // namespace vondrik
