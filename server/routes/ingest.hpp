#pragma once

// Pieces of the ingest endpoint that do not need a connection.

#include "core/ingest/body_line.hpp"
#include "core/ingest/envelope.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "server/auth/access_memo.hpp"
#include "server/auth/user_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace vondrik::routes {

enum class IngestRights {
    Allowed,
    Forbidden,  // some envelope names an existing run of another user
    Reserved,   // some envelope names an id whose deletion is not finished (reserved_id)
};

// Whether `user` may write every run the batch names: an administrator may write any run;
// anyone else only runs that do not exist yet or that they own. Each distinct run id is looked
// up once, and each envelope takes the stamp of the run its id names now, so that the writer
// stores it into that run or nowhere; when the id names no run, it takes the user instead, so
// that the writer stores it only into a run that user may write, unless a deletion still holds
// the id: rows stored then would be erased by that deletion, or handed to the id's next run. The
// storage failure of a lookup, if any; `reserved_id` names the held id.
// Each run found is remembered in `memo` when given.
StorageResult<IngestRights> check_ingest_rights(const Storage& storage, const UserInfo& user, EnvelopeBatch& batch,
                                                std::string* reserved_id = nullptr, const AccessMemo* memo = nullptr);

// The same check from `memo` alone, where it lets the batch through: true, each envelope given its
// run's stamp, when every run the batch names was found a moment ago and the user may write it;
// false when storage must be read to tell.
bool remembered_ingest_rights(const AccessMemo& memo, const UserInfo& user, EnvelopeBatch& batch);

// An ingest request waits in three lines, each fair between users (FairLine): while its body is
// read, for room for the bytes arriving, step by step, among the bodies being read and decoded
// (AppState::ingest_bodies); once the body is in and counted, for room for exactly what it
// decodes to in the ingest queue; once decoded, for the series it writes in the queue's cost.
// All of them together last at most the request's room_wait from its head on.

// Waits, without blocking the thread, for `bytes` of room in `line` for `client`; resumes on
// the calling coroutine's executor with the reservation (empty when the line is closed), or
// with nullopt once `deadline` has passed first, having left the line.
boost::asio::awaitable<std::optional<IngestQueue::Reservation>> reserve_room(
    IngestQueue& line, std::size_t bytes, ClientKey client, std::chrono::steady_clock::time_point deadline);

// Waits, the same way, for `cost` held for `client` in the queue (IngestQueue::async_wait_cost):
// the hold (empty once the queue is closed), or nullopt once `deadline` has passed first, having
// left the line.
boost::asio::awaitable<std::optional<IngestQueue::CostHold>> wait_for_cost(IngestQueue& line, std::size_t cost,
                                                                          ClientKey client,
                                                                          std::chrono::steady_clock::time_point deadline);

// The same for a step of `bytes` of a body's `room` in `line`: true once taken, false when the
// line is closed, nullopt once `deadline` has passed first, having left the line, or at once for
// a first step past its client's share.
boost::asio::awaitable<std::optional<bool>> take_body_step(BodyLine& line, BodyLine::Room& room, std::size_t bytes,
                                                           std::chrono::steady_clock::time_point deadline);

}  // namespace vondrik::routes
