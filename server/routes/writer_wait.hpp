#pragma once

// A wait for the ingestion writer that holds no thread: the queue calls back once the batches
// are settled, and a timer asks it about a stall only when the limit may have passed. Requests
// that wait for the writer (deletions) therefore leave the blocking pool to everybody else,
// however long the writer takes.

#include "core/ingest/ingest_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vondrik::routes {

// Resumes once the first `count` batches accepted by `queue` are settled, or with Stalled once
// `stall_limit` passed on the queue's stall clock without the writer making progress.
boost::asio::awaitable<IngestQueue::WaitResult> wait_settled_async(std::shared_ptr<IngestQueue> queue,
                                                                   std::uint64_t count,
                                                                   std::chrono::milliseconds stall_limit);

}  // namespace vondrik::routes
