#pragma once

// The run list and the sweep list, callable without the HTTP layer (the benchmark does).

#include "core/log/field.hpp"
#include "server/app/app_state.hpp"
#include "server/auth/bearer.hpp"
#include "server/http/response.hpp"
#include "server/routes/runs_requests.hpp"

#include <cstddef>
#include <functional>

namespace vondrik::routes {

// Takes room for `bytes` of reading and answer, held until the answer is handed on; false when
// refused. Without one nothing is taken.
using TakeRoom = std::function<bool(std::size_t bytes)>;

// One page of the caller's runs with their summaries and "x-total-count". Blocks on storage. The
// room for the page is taken before it is read, from its size in storage; refused, the answer is
// 503.
http::Response list_runs_page(const AppState& state, AuthorizationHeader authorization, const ListRunsParams& params,
                              const log::Span* span = nullptr, const TakeRoom& take_room = {});

// The caller's sweeps, largest first, one page, with "x-total-count". Blocks on storage. The
// room for every visible run is taken before they are read; refused, the answer is 503.
http::Response list_sweeps_page(const AppState& state, AuthorizationHeader authorization, const SweepQuery& query,
                                const log::Span* span = nullptr, const TakeRoom& take_room = {});

}  // namespace vondrik::routes
