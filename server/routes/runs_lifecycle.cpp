// Creating, heartbeating, finishing, resuming, archiving, deleting and copying runs.

#include "core/domain/record_json.hpp"
#include "core/log/logger.hpp"
#include "core/run_manager/run_manager.hpp"
#include "core/util/clock.hpp"
#include "server/auth/access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/log_targets.hpp"
#include "server/routes/deleted_runs.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/runs_common.hpp"
#include "server/routes/runs_requests.hpp"

#include <fmt/format.h>

namespace vondrik::routes {

namespace {

http::Response run_id_answer(unsigned status, const std::string& run_id) {
    std::string body = "{\"run_id\":";
    write_json_string(body, run_id);
    body.push_back('}');
    return http::Response::json(status, std::move(body));
}

http::Response create_run_blocking(const AppState& state, AuthorizationHeader authorization,
                                   const CreateRunRequest& body, const log::Span* span) {
    auto user = authenticate(*state.auth, authorization);
    if (!user) return refusal(user.error());
    const Storage& storage = *state.storage;

    const double now = now_ts();
    RunMeta run;
    run.run_id = body.run_id ? *body.run_id : new_run_id();
    run.project = body.project;
    run.group_name = body.group_name;
    run.name = body.name;
    run.state = "running";
    run.config = body.config ? *body.config : JsonValue::object();
    run.env = body.env ? *body.env : JsonValue::object();
    run.sweep_id = body.sweep_id;
    run.created_at = body.created_at ? *body.created_at : now;
    run.heartbeat_at = run.created_at;
    run.owner_id = user->id;

    // Someone else's project is theirs to fill, a training script's project the administrators',
    // and someone else's run id its owner's. The storage decides that in the step that stores the
    // run: a run added to a new project makes its creator the project's owner.
    StorageResult<bool> stored = true;
    if (!is_admin(*user)) {
        stored = storage.create_run(run, user->id);
    } else if (auto written = storage.upsert_run(run); !written) {
        stored = storage_failure(written.error());
    }
    if (stored && !*stored) return http::Response::empty(403);
    if (!stored && stored.error().is_id_reserved()) return id_being_deleted(state, run.run_id, true, span);
    if (!stored) {
        if (stored.error().kind() == StorageError::Kind::InvalidOperation) {
            return storage_failure_response(stored.error(), "create_run", span);
        }
        log::event(log::Level::Error, kRoutesLog, "create_run failed",
                   {{"e", log::display(stored.error().diagnostic())},
                    {"run_id", log::display(run.run_id)},
                    {"project", log::display(run.project)},
                    {"user", user->id}}, span);
        return storage_error_answer(stored.error());
    }
    log::event(log::Level::Info, kRoutesLog, "run created",
              {{"run_id", log::display(run.run_id)},
               {"project", log::display(run.project)},
               {"user", user->id},
               {"sweep_id", log::display(optional_text_diagnostic(run.sweep_id))}}, span);
    return run_id_answer(201, run.run_id);
}

http::Response heartbeat_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                  const log::Span* span) {
    if (auto run = require_run_write(*state.auth, authorization, id, span); !run) return refusal(run.error());
    auto beat = state.run_manager->heartbeat(id);
    if (beat) return http::Response::empty(200);
    if (beat.error().kind() == StorageError::Kind::NotFound) return http::Response::empty(404);
    return internal_error(beat.error(), "heartbeat_run", span);
}

// A run gone since the access check is not found: nothing is written back.
http::Response finish_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                               const log::Span* span) {
    if (auto run = require_run_write(*state.auth, authorization, id, span); !run) return refusal(run.error());
    auto moved = state.run_manager->transition(id, RunState::Finished);
    if (moved) {
        log::event(log::Level::Info, kRoutesLog, "run finished", {{"run_id", log::display(id)}}, span);
        return http::Response::empty(200);
    }
    if (moved.error().kind() == StorageError::Kind::NotFound) return http::Response::empty(404);
    return internal_error(moved.error(), "finish_run", span);
}

// Changes the state of the run the caller may write, in one step with finding it: a run deleted
// since the access check is not found, never written back.
std::optional<http::Response> change_state(const AppState& state, const std::string& id, const RunStateChange& change,
                                           std::string_view operation, const log::Span* span) {
    auto changed = state.storage->set_run_state(id, change);
    if (changed) return std::nullopt;
    if (changed.error().kind() == StorageError::Kind::NotFound) return http::Response::empty(404);
    log::event(log::Level::Error, kRoutesLog, fmt::format("{} failed", operation),
               {{"e", log::display(changed.error().diagnostic())}, {"run_id", log::display(id)}}, span);
    return storage_error_answer(changed.error());
}

http::Response resume_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                               const log::Span* span) {
    if (auto run = require_run_write(*state.auth, authorization, id, span); !run) return refusal(run.error());
    if (auto failed = change_state(state, id, {.state = "running", .heartbeat_at = now_ts()}, "resume_run", span)) {
        return std::move(*failed);
    }
    log::event(log::Level::Info, kRoutesLog, "run resumed", {{"run_id", log::display(id)}}, span);
    return http::Response::json(200, R"({"status":"resumed"})");
}

http::Response archive_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                                const log::Span* span) {
    if (auto run = require_run_write(*state.auth, authorization, id, span); !run) return refusal(run.error());
    if (auto failed = change_state(state, id, {.state = "archived"}, "archive_run", span)) return std::move(*failed);
    log::event(log::Level::Info, kRoutesLog, "run archived", {{"run_id", log::display(id)}}, span);
    return http::Response::empty(200);
}

// Whether no run stands under `id` now; a failed lookup counts as a run.
bool run_gone(const AppState& state, const std::string& id) {
    auto run = state.storage->get_run(id);
    return run && !*run;
}

// The one rights check of a deletion, made before the wait for the writer and again right before
// the deletion: while the deletion waited, the run may have gone and another user's run taken
// its id. Or it may just have gone, by another deletion: then its project may have no owner left
// to grant the rights, and the caller is told it is not found, at either check.
std::optional<http::Response> delete_refused(const AppState& state, AuthorizationHeader authorization,
                                             const std::string& id, const log::Span* span) {
    auto run = require_run_write(*state.auth, authorization, id, span);
    if (run) return std::nullopt;
    if (run.error() == Denied::Forbidden && run_gone(state, id)) return http::Response::empty(404);
    return refusal(run.error());
}

// Once the writer stored what was acknowledged before.
Deletion delete_run_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                             const log::Span* span) {
    if (auto refused = delete_refused(state, authorization, id, span)) return {std::move(*refused)};
    // The run's live streams hold back from here on and end before the answer leaves.
    const auto ending = state.open_streams->deleting_run(id);
    if (auto deleted = state.storage->delete_run(id); !deleted) {
        // Another deletion took it since the check.
        if (deleted.error().kind() == StorageError::Kind::NotFound) return {http::Response::empty(404), true};
        log::event(log::Level::Error, kRoutesLog, "delete_run failed",
                   {{"e", log::display(deleted.error().diagnostic())}, {"run_id", log::display(id)}}, span);
        // Whatever is left under the reserved id is finished in the background.
        finish_in_background(state, id);
        return {storage_error_answer(deleted.error()), true};
    }
    log::event(log::Level::Info, kRoutesLog, "run deleted", {{"run_id", log::display(id)}}, span);
    return {http::Response::empty(200), true};
}

http::Response copy_blocking(const AppState& state, AuthorizationHeader authorization, const std::string& id,
                             const CopyRunRequest& body, const log::Span* span) {
    auto source = require_run_write(*state.auth, authorization, id, span);
    if (!source) return refusal(source.error());
    auto user = authenticate(*state.auth, authorization);
    if (!user) return refusal(user.error());

    const double now = now_ts();
    RunMeta copy;
    copy.run_id = new_run_id();
    copy.project = source->project;
    copy.group_name = source->group_name;
    copy.name = body.name ? body.name : source->name;
    copy.state = "finished";
    copy.config = source->config;
    copy.env = source->env;
    copy.git_commit = source->git_commit;
    copy.created_at = now;
    copy.heartbeat_at = now;
    copy.tags = source->tags;
    copy.owner_id = user->id;

    if (auto stored = state.storage->upsert_run(copy); !stored) {
        log::event(log::Level::Error, kRoutesLog, "copy_run failed",
                   {{"e", log::display(stored.error().diagnostic())}, {"run_id", log::display(source->run_id)}}, span);
        return storage_error_answer(stored.error());
    }
    log::event(log::Level::Info, kRoutesLog, "run copied",
              {{"run_id", log::display(source->run_id)}, {"new_run_id", log::display(copy.run_id)}}, span);
    return run_id_answer(201, copy.run_id);
}

using PathHandler = http::Response (*)(const AppState&, AuthorizationHeader, const std::string&, const log::Span*);

// The handlers that read only the path: headers, then the run id, then the blocking work.
HandlerResult with_run_path(const AppState& state, http::Request& req, PathHandler work) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_text(req, "id");
    if (!id) co_return std::move(id.error());
    co_return co_await run_blocking(state, [&] { return work(state, authorization, *id, req.span); });
}

}  // namespace

HandlerResult create_run(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto body = http::read_json_body<CreateRunRequest>(req);
    if (!body) co_return std::move(body.error());
    co_return co_await run_blocking(state, [&] { return create_run_blocking(state, authorization, *body, req.span); });
}

HandlerResult heartbeat_run(const AppState& state, http::Request& req) {
    return with_run_path(state, req, heartbeat_blocking);
}

HandlerResult finish_run(const AppState& state, http::Request& req) {
    return with_run_path(state, req, finish_blocking);
}

HandlerResult resume_run(const AppState& state, http::Request& req) {
    return with_run_path(state, req, resume_blocking);
}

HandlerResult archive_run_handler(const AppState& state, http::Request& req) {
    return with_run_path(state, req, archive_blocking);
}

HandlerResult delete_run_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_text(req, "id");
    if (!id) co_return std::move(id.error());
    // Rights on the pool, the wait for the writer on no thread, the deletion on the pool again:
    // only a caller who may delete the run waits.
    if (auto refused = co_await run_blocking(state, [&] { return delete_refused(state, authorization, *id, req.span); }))
        co_return std::move(*refused);
    const bool stored = co_await acknowledged_batches_stored(state, *id, req.span);
    if (!stored) co_return http::Response::empty(503);
    auto deletion =
        co_await run_blocking(state, [&] { return delete_run_blocking(state, authorization, *id, req.span); });
    if (deletion.tried) co_await forget_deleted_run(state, *id);
    co_return std::move(deletion.response);
}

HandlerResult copy_run_handler(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto id = http::path_text(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = http::read_json_body<CopyRunRequest>(req);
    if (!body) co_return std::move(body.error());
    co_return co_await run_blocking(state, [&] { return copy_blocking(state, authorization, *id, *body, req.span); });
}

}  // namespace vondrik::routes
