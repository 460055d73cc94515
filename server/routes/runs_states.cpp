// Run states, configuration diff, last step and project deletion.

#include "core/config_diff/config_diff.hpp"
#include "core/json/json_writer.hpp"
#include "core/log/logger.hpp"
#include "server/auth/access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/log_targets.hpp"
#include "server/routes/deleted_runs.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/runs_common.hpp"
#include "server/routes/runs_requests.hpp"
#include "server/routes/share_query.hpp"

#include <algorithm>

namespace vondrik::routes {

namespace {

// The most run ids one states request may name, repeats counted: each distinct one is looked up.
constexpr std::size_t kMostStateIds = 1000;

http::Response run_states_blocking(const AppState& state, AuthorizationHeader authorization,
                                   std::vector<std::string> ids, const log::Span* span) {
    auto user = authenticate(*state.auth, authorization);
    if (!user) return refusal(user.error());
    // Each run read once, and only its state and owner.
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    auto runs = state.storage->get_run_states(ids);
    // A failed read is no answer: every run would read as unknown.
    if (!runs) return storage_read_failure(runs.error(), "run_states", span);
    JsonValue states = JsonValue::object();
    // Unknown and foreign runs are left out without a word.
    for (const RunStateRow& run : *runs) {
        if (is_admin(*user) || run.owner_id == user->id) states[run.run_id] = run.state;
    }
    return http::json_response(200, states);
}

http::Response diff_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& first,
                             const std::string& second, const std::optional<std::string>& token,
                             const log::Span* span) {
    if (auto a = require_run_read(*state.auth, authorization, first, token, span); !a) return refusal(a.error());
    if (auto b = require_run_read(*state.auth, authorization, second, token, span); !b) return refusal(b.error());
    // Read again: either run may have gone since its check.
    auto a = state.storage->get_run(first);
    auto b = state.storage->get_run(second);
    if (!a || !*a || !b || !*b) return http::Response::empty(404);
    return http::json_response(200, diff_configs((*a)->config, (*b)->config));
}

http::Response last_step_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                  const std::optional<std::string>& token, const log::Span* span) {
    if (auto run = require_run_read(*state.auth, authorization, id, token, span); !run) return refusal(run.error());
    auto step = state.storage->get_max_step(id);
    if (!step) {
        log::event(log::Level::Error, kRoutesLog, "last_step failed",
                   {{"e", log::display(step.error().diagnostic())}, {"run_id", log::display(id)}}, span);
        return storage_error_answer(step.error());
    }
    std::string body = "{\"last_step\":";
    if (*step) {
        write_json_int(body, **step);
    } else {
        body += "null";
    }
    body.push_back('}');
    return http::Response::json(200, std::move(body));
}

http::Response error_answer(unsigned status, std::string_view text) {
    std::string body = "{\"error\":";
    write_json_string(body, text);
    body.push_back('}');
    return http::Response::json(status, std::move(body));
}

// Every refusal is 403 here, also without a token; storage failing for the token or the owner
// is no refusal.
std::optional<http::Response> project_deletion_refused(const AppState& state, AuthorizationHeader authorization,
                                                       const std::string& project) {
    auto allowed = require_project_write(*state.auth, authorization, project);
    if (allowed) return std::nullopt;
    if (allowed.error() == Denied::Unavailable || allowed.error() == Denied::InternalError) {
        return refusal(allowed.error());
    }
    return http::Response::empty(403);
}

// Once the writer stored what was acknowledged before. The rights are checked again: the
// project's runs may have changed hands while the deletion waited.
Deletion delete_project_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& project,
                                 const log::Span* span) {
    if (auto refused = project_deletion_refused(state, authorization, project)) return {std::move(*refused)};
    // The live streams of the project's runs hold back from here on and end before the answer leaves.
    auto ending = state.open_streams->deleting_project(project);
    auto deleted = state.storage->delete_runs_by_project(project);
    if (deleted) {
        std::string body = "{\"deleted\":";
        write_json_uint(body, *deleted);
        body.push_back('}');
        return {http::Response::json(200, std::move(body)), true};
    }
    log::event(log::Level::Error, kRoutesLog, "delete_project failed",
               {{"e", log::display(deleted.error().diagnostic())}, {"project", log::display(project)}}, span);
    // A lock held past the busy wait refused the first step: nothing was removed.
    if (deleted.error().is_busy()) {
        ending.keep();
        return {http::Response::retry_later(), true};
    }
    const std::string text = deleted.error().display();
    const unsigned status = text.find("running") != std::string::npos ? 409 : 500;
    if (status == 409) ending.keep();  // refused before anything was removed
    return {error_answer(status, text), true};
}

}  // namespace

HandlerResult run_states(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto params = read_run_states_params(req);
    if (!params) co_return std::move(params.error());
    std::vector<std::string> ids = split_comma_list(params->run_ids);
    if (ids.size() > kMostStateIds) {
        co_return http::Response::text(400, "Failed to deserialize query string: `run_ids` names more than " +
                                                std::to_string(kMostStateIds) + " runs");
    }
    co_return co_await run_blocking(
        state, [&] { return run_states_blocking(state, authorization, std::move(ids), req.span); });
}

HandlerResult diff_runs(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto params = read_diff_params(req);
    if (!params) co_return std::move(params.error());
    const std::optional<std::string>& first = params->a ? params->a : params->run_id_a;
    const std::optional<std::string>& second = params->b ? params->b : params->run_id_b;
    if (!first || !second) co_return http::Response::empty(400);
    co_return co_await run_blocking(
        state, [&] { return diff_blocking(state, authorization, *first, *second, params->token, req.span); });
}

HandlerResult last_step(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_text(req, "id");
    if (!id) co_return std::move(id.error());
    auto query = read_share_query(req);
    if (!query) co_return std::move(query.error());
    co_return co_await run_blocking(state, [&] { return last_step_blocking(state, authorization, *id, query->token, req.span); });
}

HandlerResult delete_project_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto name = http::path_text(req, "name");
    if (!name) co_return std::move(name.error());
    // Rights on the pool, the wait for the writer on no thread, the deletion on the pool again:
    // only a caller who may delete the project waits.
    auto refused =
        co_await run_blocking(state, [&] { return project_deletion_refused(state, authorization, *name); });
    if (refused) co_return std::move(*refused);
    const bool stored = co_await acknowledged_batches_stored(state, *name, req.span);
    if (!stored) co_return error_answer(503, kIngestStalledError);
    auto deletion =
        co_await run_blocking(state, [&] { return delete_project_blocking(state, authorization, *name, req.span); });
    if (deletion.tried) co_await forget_all_deleted_runs(state);
    co_return std::move(deletion.response);
}

}  // namespace vondrik::routes
