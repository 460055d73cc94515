#pragma once

// The end of ingestion at shutdown: batches already answered are stored before the process
// ends, however long that takes while the writer keeps storing, but a writer stuck in storage or
// a tap does not keep the process alive.

#include "core/ingest/ingest_queue.hpp"
#include "core/log/logger.hpp"

#include <chrono>
#include <thread>

namespace vondrik {

// The exit status of a server that dropped batches it had acknowledged.
inline constexpr int kDroppedBatchesExitStatus = 3;

// Closes the queue and waits for the writer to finish every batch it accepted, as long as some
// batch is finished within every `stall_limit`. Returns once the writer has ended and its thread
// is joined. Otherwise logs "ingest batches dropped at shutdown" with the number of accepted
// batches not stored, flushes the log through `log_guard` and ends the process at once with
// kDroppedBatchesExitStatus: see the definition.
void finish_ingestion(IngestQueue& queue, std::thread& writer, log::LogGuard& log_guard,
                      std::chrono::milliseconds stall_limit);

}  // namespace vondrik
