#pragma once

// Pieces of the ingest endpoint that do not need a connection.

#include "core/ingest/envelope.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "server/auth/user_info.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vondrik::routes {

enum class IngestRights {
    Allowed,
    Forbidden,  // some envelope names an existing run of another user
};

// Whether `user` may write every run the batch names: an administrator may write any run;
// anyone else only runs that do not exist yet or that they own. Each distinct run id is looked
// up once, and each envelope takes the stamp of the run its id names now (none when there is
// none), so that the writer stores it into that run or nowhere. The storage failure of a
// lookup, if any.
StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user, EnvelopeBatch& batch);

// An ingest request holds room in the ingest queue from before its body is read until its batch
// is queued: for the body and for what it decodes to. A batch usually takes a few times its wire
// size once decoded, so a request first takes room for kLikelyDecodedRatio times its body; a
// batch that needs more (small values in deep structures, up to about 100 times) is decoded
// again in room for kMostDecodedRatio times.
inline constexpr std::size_t kLikelyDecodedRatio = 8;
inline constexpr std::size_t kMostDecodedRatio = 128;

// The room a body of `body_bytes` takes with a batch of at most `ratio` times its size.
std::size_t ingest_room(std::size_t body_bytes, std::size_t ratio);

// Waits, without blocking the thread, for `bytes` of room in the queue, in arrival order; an
// empty reservation when the queue is closed. Resumes on the calling coroutine's executor.
boost::asio::awaitable<IngestQueue::Reservation> reserve_room(IngestQueue& queue, std::size_t bytes);

}  // namespace vondrik::routes
