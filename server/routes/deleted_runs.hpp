#pragma once

// What a run's deletion must settle besides storage. Batches acknowledged before it are stored
// first, so that none lands after it. And what the server keeps of runs in memory: the metric
// answer cache and the summary tap's series. Run ids are chosen by clients, so once runs are
// deleted (or their deletion was tried, which may have removed part of them) this goes too, and
// a run created again under a deleted id starts from nothing. Both refill from storage, so
// forgetting too much is harmless.

#include "core/log/logger.hpp"
#include "server/app/app_state.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vondrik::routes {

// The answer of a deleting handler's blocking part, and whether it asked storage to delete: part
// of what it named may be gone even when storage failed.
struct Deletion {
    http::Response response;
    bool tried = false;
};

// Waits, holding no thread, until the ingestion writer has finished every batch acknowledged so
// far. Await it after the rights check, right before the storage deletion. False, with the
// answer's reason logged, when the writer made no progress for the state's stall limit, or at
// once while storage has held it past the state's held limit: the deletion must not go ahead,
// or the batches it still holds would land after it.
boost::asio::awaitable<bool> acknowledged_batches_stored(const AppState& state, const std::string& what,
                                                         const log::Span* span);
inline constexpr std::string_view kIngestStalledError = "the ingestion writer is stalled; try the deletion again later";

// Hands what is left of the deletion under `run_id` to the background (PendingDeletions).
void finish_in_background(const AppState& state, const std::string& run_id);

// The answer to a write under an id a deletion still holds: 503 with Retry-After, nothing stored.
// With `finish`, the rest of that deletion is handed to the background (one cut off by a failure
// has nobody else to finish it); never done inside the request.
http::Response id_being_deleted(const AppState& state, const std::string& run_id, bool finish, const log::Span* span);
inline constexpr std::string_view kIdBeingDeletedError = "the run id is still being deleted; try again later";

boost::asio::awaitable<void> forget_deleted_run(const AppState& state, const std::string& run_id);

// Every run's, when a project's runs went: they are not named one by one.
boost::asio::awaitable<void> forget_all_deleted_runs(const AppState& state);

}  // namespace vondrik::routes
