#include "server/auth/access.hpp"

#include "core/log/logger.hpp"
#include "server/auth/run_id_list.hpp"

#include <algorithm>
#include <utility>

namespace vondrik {

namespace {

std::optional<UserInfo> resolve(const AuthState& auth, AuthorizationHeader authorization,
                                const log::Span* span = nullptr) {
    return auth.get_user_by_token(bearer_token(authorization), span);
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

// Does an unexpired share behind `token` open this run? Every failure counts as no.
bool share_opens_run(const AuthState& auth, const std::string& token, const RunMeta& run) {
    const Storage& storage = *auth.storage();
    auto share = storage.get_share(token);
    if (!share || !*share) return false;
    const ShareTarget& target = **share;
    if (target.expires_at && *target.expires_at < auth.now()) return false;
    if (target.resource_type == "run") return target.resource_id == run.run_id;
    if (target.resource_type != "explore") return false;
    auto explore = storage.get_explore(target.resource_id);
    if (!explore || !*explore) return false;
    const auto run_ids = parse_run_id_list((*explore)->run_ids);
    if (!run_ids || std::find(run_ids->begin(), run_ids->end(), run.run_id) == run_ids->end()) return false;
    // An explore share lends its owner's rights only: listing a stranger's run id in one's own
    // explore must not open that run.
    return may_read_on_own_rights(storage, (*explore)->owner_id, run);
}

// The run lookup comes before the token; the resolved caller is handed back for reuse.
Access<RunMeta> run_read(const AuthState& auth, AuthorizationHeader authorization, const std::string& run_id,
                         const std::optional<std::string>& share_token, const log::Span* span,
                         std::optional<UserInfo>& caller) {
    auto run = auth.storage()->get_run(run_id);
    if (!run) {
        const std::string e = run.error().diagnostic();
        log::event(log::Level::Error, "vondrik_server::routes", "get_run failed",
                   {{"e", log::display(e)}, {"run_id", run_id}}, span);
        return std::unexpected(Denied::InternalError);
    }
    if (!*run) return std::unexpected(Denied::NotFound);
    caller = resolve(auth, authorization, span);
    if (caller && (is_admin(*caller) || owns(*caller, (*run)->owner_id))) return std::move(**run);
    if (share_token && !share_token->empty() && share_opens_run(auth, *share_token, **run)) return std::move(**run);
    return std::unexpected(caller ? Denied::Forbidden : Denied::Unauthorized);
}

Access<UserInfo> project_write(const AuthState& auth, const std::optional<UserInfo>& caller,
                               const std::string& project) {
    if (!caller) return std::unexpected(Denied::Unauthorized);
    if (is_admin(*caller)) return *caller;
    auto owner = auth.storage()->get_project_owner(project);
    if (owner && *owner && **owner == caller->id) return *caller;
    return std::unexpected(Denied::Forbidden);
}

}  // namespace

Access<UserInfo> authenticate(const AuthState& auth, AuthorizationHeader authorization, const log::Span* span) {
    auto user = resolve(auth, authorization, span);
    if (!user) return std::unexpected(Denied::Unauthorized);
    return std::move(*user);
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
    if (auto project = project_write(auth, caller, run->project); !project) return std::unexpected(project.error());
    return run;
}

Access<UserInfo> require_project_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& project) {
    return project_write(auth, resolve(auth, authorization), project);
}

Access<UserInfo> require_explore_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& explore_id) {
    auto user = authenticate(auth, authorization);
    if (!user || is_admin(*user)) return user;
    auto explore = auth.storage()->get_explore(explore_id);
    if (explore && *explore && (*explore)->owner_id == user->id) return user;
    return std::unexpected(Denied::Forbidden);
}

Access<UserInfo> require_share_write(const AuthState& auth, AuthorizationHeader authorization,
                                     const std::string& share_token) {
    auto user = authenticate(auth, authorization);
    if (!user || is_admin(*user)) return user;
    const Storage& storage = *auth.storage();
    auto share = storage.get_share(share_token);
    if (!share || !*share) return std::unexpected(Denied::Forbidden);
    const ShareTarget& target = **share;
    bool owner = false;
    if (target.resource_type == "explore") {
        auto explore = storage.get_explore(target.resource_id);
        owner = explore && *explore && (*explore)->owner_id == user->id;
    } else if (target.resource_type == "report") {
        auto report = storage.get_report(target.resource_id);
        owner = report && *report && owns(*user, (*report)->owner_id);
    } else if (target.resource_type == "run") {
        auto run = storage.get_run(target.resource_id);
        owner = run && *run && owns(*user, (*run)->owner_id);
    }
    if (owner) return user;
    return std::unexpected(Denied::Forbidden);
}

Access<RunDashboardRow> require_dashboard_write(const AuthState& auth, AuthorizationHeader authorization,
                                                const std::string& dashboard_id, const log::Span* span) {
    auto dashboard = auth.storage()->get_run_dashboard(dashboard_id);
    if (!dashboard) return std::unexpected(Denied::InternalError);
    if (!*dashboard) return std::unexpected(Denied::NotFound);
    if (auto run = require_run_write(auth, authorization, (*dashboard)->run_id, span); !run) {
        return std::unexpected(run.error());
    }
    return std::move(**dashboard);
}

}  // namespace vondrik
