#pragma once

// What the server keeps of runs in memory besides storage: the metric answer cache and the
// summary tap's series. Run ids are chosen by clients, so once runs are deleted (or their deletion
// was tried, which may have removed part of them) this goes too, and a run created again under a
// deleted id starts from nothing. Both refill from storage, so forgetting too much is harmless.

#include "server/app/app_state.hpp"
#include "server/http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vondrik::routes {

// The answer of a deleting handler's blocking part, and whether it asked storage to delete: part
// of what it named may be gone even when storage failed.
struct Deletion {
    http::Response response;
    bool tried = false;
};

boost::asio::awaitable<void> forget_deleted_run(const AppState& state, const std::string& run_id);

// Every run's, when a project's runs went: they are not named one by one.
boost::asio::awaitable<void> forget_all_deleted_runs(const AppState& state);

}  // namespace vondrik::routes
