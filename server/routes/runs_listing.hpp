#pragma once

// The run list and the sweep list, callable without the HTTP layer (the benchmark does).

#include "core/log/field.hpp"
#include "server/app/app_state.hpp"
#include "server/auth/bearer.hpp"
#include "server/http/response.hpp"
#include "server/routes/runs_requests.hpp"

namespace vondrik::routes {

// One page of the caller's runs with their summaries and "x-total-count". Blocks on storage.
http::Response list_runs_page(const AppState& state, AuthorizationHeader authorization, const ListRunsParams& params,
                              const log::Span* span = nullptr);

// The caller's sweeps, largest first, one page, with "x-total-count". Blocks on storage.
http::Response list_sweeps_page(const AppState& state, AuthorizationHeader authorization, const SweepQuery& query,
                                const log::Span* span = nullptr);

}  // namespace vondrik::routes
