#pragma once

// The end of ingestion at shutdown: batches already answered are stored before the process
// ends, but a writer stuck in storage or a tap does not keep the process alive.

#include "core/ingest/ingest_queue.hpp"
#include "core/log/logger.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace vondrik {

// Closes the queue and waits up to `timeout` for the writer (whose thread sets `finished` as it
// ends) to store what is queued. Returns once the writer has finished and its thread is joined.
// Otherwise logs "ingest batches dropped at shutdown" with the number still queued, flushes the
// log through `log_guard` and ends the process with status 0 at once: see the definition.
void finish_ingestion(IngestQueue& queue, std::thread& writer, std::future<void>& finished,
                      log::LogGuard& log_guard, std::chrono::milliseconds timeout);

}  // namespace vondrik
