#include "server/app/ingest_drain.hpp"

#include <cstdio>
#include <cstdlib>

namespace vondrik {

void finish_ingestion(IngestQueue& queue, std::thread& writer, std::future<void>& finished,
                      log::LogGuard& log_guard, std::chrono::milliseconds timeout) {
    queue.close();
    if (finished.wait_for(timeout) == std::future_status::ready) {
        writer.join();
        return;
    }
    const auto dropped = queue.size();
    queue.close_receiver();
    log::warn("vondrik_server", "ingest batches dropped at shutdown", {{"count", dropped}});
    // The writer is still inside a storage call or a tap, holding the storage, the taps and,
    // through the live-event tap, a way into the I/O context. Returning would run the
    // destructors of all of them (and the static ones at exit) under its feet, so the process
    // ends here without running any: the log is written out first, and a write cut off in the
    // middle is what storage already survives when the power goes.
    log_guard = log::LogGuard{};
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace vondrik
