#pragma once

// Pieces of the ingest endpoint that do not need a connection.

#include "core/ingest/envelope.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "server/auth/user_info.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace vondrik::routes {

enum class IngestRights {
    Allowed,
    Forbidden,  // some envelope names an existing run of another user
};

// Whether `user` may write every run the batch names: an administrator may write any run;
// anyone else only runs that do not exist yet or that they own. Each distinct run id is looked
// up once. The storage failure of a lookup, if any.
StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user,
                                                const EnvelopeBatch& batch);

// Moves the batch, of `bytes` decoded bytes, onto the queue, waiting for room without blocking
// the thread; false when the queue is closed (the batch is dropped). Resumes on the calling
// coroutine's executor.
boost::asio::awaitable<bool> send_batch(IngestQueue& queue, EnvelopeBatch& batch, std::size_t bytes);

}  // namespace vondrik::routes
