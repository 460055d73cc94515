#include "server/auth/access.hpp"

#include "core/log/logger.hpp"
#include "server/auth/run_id_list.hpp"
#include "server/error/storage_warning.hpp"
#include "server/log_targets.hpp"

#include <algorithm>
#include <utility>

namespace vondrik {

namespace {

// The refusal of a check whose lookup failed: 503 with Retry-After for a lock another connection
// held past the busy wait, `otherwise` for any other failure.
Denied lookup_failed(const StorageError& error, Denied otherwise) {
    return error.is_busy() ? Denied::Unavailable : otherwise;
}

// The caller the header's token resolves to, recorded as the request's client; 503 when storage
// failed for a cause that passes (descriptors running out, a read error): the caller is not
// refused for the server's trouble.
Access<std::optional<UserInfo>> resolve(const AuthState& auth, AuthorizationHeader authorization,
                                        const log::Span* span = nullptr) {
    bool passing = false;
    auto user = auth.get_user_by_token(bearer_token(authorization), span, &passing);
    if (user) authorization.verified_user(user->id);
    if (!user && passing) return std::unexpected(Denied::Unavailable);
    return user;
}

bool owns(const UserInfo& user, const std::optional<std::int64_t>& owner_id) {
    return owner_id && *owner_id == user.id;
}

// May this user read the run on their own rights (administrator or run owner)?
bool may_read_on_own_rights(const Storage& storage, std::int64_t user_id, const RunMeta& run) {
    if (run.owner_id && *run.owner_id == user_id) return true;
    auto user = storage.get_user_by_id(user_id);
    return user && *user && (*user)->role == kAdminRole;
}

// The share behind `token`, expired or not; a failed lookup counts as none.
std::optional<ShareTarget> lookup_share(const AuthState& auth, const std::string& token, std::string_view context,
                                        const log::Span* span) {
    auto share = auth.storage()->get_share(token);
    if (!share) {
        storage_warning(share.error(), context, "get_share", span);
        return std::nullopt;
    }
    return std::move(*share);
}

// A share stays valid up to and including its expiry time.
bool share_is_live(const ShareTarget& target, double now) { return !target.expires_at || now <= *target.expires_at; }

// Does an unexpired share behind `token` open this run? Every failure counts as no. When it
// does, `owner` is whose rights it lends: the run's owner, or the explore's.
bool share_opens_run(const AuthState& auth, const std::string& token, const RunMeta& run, const log::Span* span,
                     std::optional<std::int64_t>& owner) {
    const Storage& storage = *auth.storage();
    auto share = lookup_share(auth, token, "require_run_read", span);
    if (!share) return false;
    const ShareTarget& target = *share;
    if (!share_is_live(target, auth.now())) return false;
    if (target.resource_type == "run") {
        owner = run.owner_id;
        return target.resource_id == run.run_id;
    }
    if (target.resource_type != "explore") return false;
    auto explore = storage.get_explore(target.resource_id);
    if (!explore || !*explore) return false;
    const auto run_ids = parse_run_id_list((*explore)->run_ids);
    if (!run_ids || std::find(run_ids->begin(), run_ids->end(), run.run_id) == run_ids->end()) return false;
    // An explore share lends its owner's rights only: listing a stranger's run id in one's own
    // explore must not open that run.
    owner = (*explore)->owner_id;
    return may_read_on_own_rights(storage, (*explore)->owner_id, run);
}

// The run lookup comes before the token; the resolved caller is handed back for reuse.
Access<RunMeta> run_read(const AuthState& auth, AuthorizationHeader authorization, const std::string& run_id,
                         const std::optional<std::string>& share_token, const log::Span* span,
                         std::optional<UserInfo>& caller) {
    auto run = auth.storage()->get_run(run_id);
    if (!run) {
        const std::string e = run.error().diagnostic();
        log::event(log::Level::Error, kRoutesLog, "get_run failed",
                   {{"e", log::display(e)}, {"run_id", run_id}}, span);
        return std::unexpected(lookup_failed(run.error(), Denied::InternalError));
    }
    if (!*run) return std::unexpected(Denied::NotFound);
    auto resolved = resolve(auth, authorization, span);
    if (resolved) caller = std::move(*resolved);
    if (caller && (is_admin(*caller) || owns(*caller, (*run)->owner_id))) return std::move(**run);
    std::optional<std::int64_t> owner;
    if (share_token && !share_token->empty() && share_opens_run(auth, *share_token, **run, span, owner)) {
        authorization.verified_share(*share_token, owner);
        return std::move(**run);
    }
    if (!resolved) return std::unexpected(resolved.error());
    return std::unexpected(caller ? Denied::Forbidden : Denied::Unauthorized);
}

Access<UserInfo> project_write(const AuthState& auth, const std::optional<UserInfo>& caller,
                               const std::string& project, const log::Span* span = nullptr) {
    if (!caller) return std::unexpected(Denied::Unauthorized);
    if (is_admin(*caller)) return *caller;
    auto owner = auth.storage()->get_project_owner(project);
    if (!owner) {
        storage_warning(owner.error(), "project_write", "get_project_owner", span);
        // Not a refusal: the owner is unknown, and a project must never pass to another user
        // because a file of it does not read.
        return std::unexpected(lookup_failed(owner.error(), Denied::InternalError));
    }
    if (*owner && **owner == caller->id) return *caller;
    return std::unexpected(Denied::Forbidden);
}

}  // namespace

std::optional<UserInfo> remembered_caller(const AuthState& auth, AuthorizationHeader authorization) {
    auto user = auth.remembered_user(bearer_token(authorization));
    if (user) authorization.verified_user(user->id);
    return user;
}

Access<UserInfo> authenticate(const AuthState& auth, AuthorizationHeader authorization, const log::Span* span) {
    auto user = resolve(auth, authorization, span);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::unexpected(Denied::Unauthorized);
    return std::move(**user);
}

Access<UserInfo> require_admin(const AuthState& auth, AuthorizationHeader authorization, const log::Span* span) {
    auto user = authenticate(auth, authorization, span);
    if (user && !is_admin(*user)) return std::unexpected(Denied::Unauthorized);
    return user;
}

Access<RunMeta> require_run_read(const AuthState& auth, AuthorizationHeader authorization, const std::string& run_id,
                                 const std::optional<std::string>& share_token, const log::Span* span) {
    std::optional<UserInfo> caller;
    return run_read(auth, authorization, run_id, share_token, span, caller);
}

Access<RunMeta> require_run_write(const AuthState& auth, AuthorizationHeader authorization,
                                  const std::string& run_id, const log::Span* span) {
    std::optional<UserInfo> caller;
    auto run = run_read(auth, authorization, run_id, std::nullopt, span, caller);
    if (!run) return run;
    // Owning the run is not enough: writing needs the run's project too.
    if (auto project = project_write(auth, caller, run->project, span); !project) {
        return std::unexpected(project.error());
    }
    return run;
}

Access<UserInfo> require_project_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& project) {
    auto caller = resolve(auth, authorization);
    if (!caller) return std::unexpected(caller.error());
    return project_write(auth, *caller, project);
}

bool share_opens(const AuthState& auth, AuthorizationHeader authorization, const std::optional<std::string>& share_token,
                 std::string_view resource_type, std::string_view resource_id, std::optional<std::int64_t> owner,
                 std::string_view context, const log::Span* span) {
    if (!share_token || share_token->empty()) return false;
    auto share = lookup_share(auth, *share_token, context, span);
    const bool opens = share && share_is_live(*share, auth.now()) && share->resource_type == resource_type &&
                       share->resource_id == resource_id;
    if (opens) authorization.verified_share(*share_token, owner);
    return opens;
}

Access<UserInfo> require_explore_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& explore_id, const log::Span* span) {
    auto user = authenticate(auth, authorization, span);
    if (!user || is_admin(*user)) return user;
    auto explore = auth.storage()->get_explore(explore_id);
    if (!explore) storage_warning(explore.error(), "require_explore_write", "get_explore", span);
    if (explore && *explore && (*explore)->owner_id == user->id) return user;
    return std::unexpected(Denied::Forbidden);
}

bool owns_shared_resource(const Storage& storage, const UserInfo& user, std::string_view resource_type,
                          const std::string& resource_id, std::string_view context, const log::Span* span) {
    auto judge = [&](const auto& found, std::string_view operation, auto owner_of) {
        if (!found) {
            storage_warning(found.error(), context, operation, span);
            return false;
        }
        return *found && owns(user, owner_of(**found));
    };
    if (resource_type == "run") {
        return judge(storage.get_run(resource_id), "get_run", [](const RunMeta& r) { return r.owner_id; });
    }
    if (resource_type == "report") {
        return judge(storage.get_report(resource_id), "get_report", [](const ReportRow& r) { return r.owner_id; });
    }
    if (resource_type == "explore") {
        return judge(storage.get_explore(resource_id), "get_explore",
                     [](const ExploreRow& e) { return std::optional<std::int64_t>(e.owner_id); });
    }
    return false;
}

Access<UserInfo> require_share_write(const AuthState& auth, AuthorizationHeader authorization,
                                     const std::string& share_token, const log::Span* span) {
    auto user = authenticate(auth, authorization, span);
    if (!user || is_admin(*user)) return user;
    auto share = lookup_share(auth, share_token, "require_share_write", span);
    if (share && owns_shared_resource(*auth.storage(), *user, share->resource_type, share->resource_id,
                                      "require_share_write", span)) {
        return user;
    }
    return std::unexpected(Denied::Forbidden);
}

Access<RunDashboardRow> require_dashboard_write(const AuthState& auth, AuthorizationHeader authorization,
                                                const std::string& dashboard_id, const log::Span* span) {
    auto dashboard = auth.storage()->get_run_dashboard(dashboard_id);
    if (!dashboard) {
        storage_warning(dashboard.error(), "require_dashboard_write", "get_run_dashboard", span);
        return std::unexpected(lookup_failed(dashboard.error(), Denied::InternalError));
    }
    if (!*dashboard) return std::unexpected(Denied::NotFound);
    if (auto run = require_run_write(auth, authorization, (*dashboard)->run_id, span); !run) {
        return std::unexpected(run.error());
    }
    return std::move(**dashboard);
}

}  // namespace vondrik
