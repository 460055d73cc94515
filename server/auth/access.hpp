#pragma once

// The access checks every handler calls itself, after its path, query and body are decoded.
// Each gives what the handler goes on with, or the status it answers at once with an empty
// body. Synchronous: they block on storage, so call them from the blocking pool. A user a token
// resolves to, or else a share token that opens what is asked, is recorded as the caller of the
// header's request (AuthorizationHeader).

#include "core/domain/records.hpp"
#include "core/log/field.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/bearer.hpp"
#include "server/auth/user_info.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vondrik {

enum class Denied : unsigned {
    Unauthorized = 401,  // no valid identity, or not an administrator on an administrator endpoint
    Forbidden = 403,     // known caller, neither administrator nor owner
    NotFound = 404,      // the run or dashboard named in the path does not exist
    InternalError = 500, // the first lookup of the run or dashboard, or the project's owner, failed
    Unavailable = 503,   // storage could not be read for the token now (descriptors, a read error),
                         // or a lookup met a lock held past the busy wait: answered with
                         // Retry-After, never as a refusal of the caller
};

constexpr unsigned status_code(Denied denied) { return static_cast<unsigned>(denied); }

template <typename T>
using Access = std::expected<T, Denied>;

// The caller as resolved a moment ago (AuthState::remembered_user), recorded as the request's
// client; none when storage must be read to tell. Never blocks.
std::optional<UserInfo> remembered_caller(const AuthState& auth, AuthorizationHeader authorization);

// The caller, or 401 (503 when storage failed for a cause that passes). A storage failure while
// resolving is logged inside `span` when given.
Access<UserInfo> authenticate(const AuthState& auth, AuthorizationHeader authorization,
                              const log::Span* span = nullptr);

// An administrator, else 401 (also for a known non-administrator).
Access<UserInfo> require_admin(const AuthState& auth, AuthorizationHeader authorization,
                               const log::Span* span = nullptr);

// The run when the caller is an administrator or its owner, or when a non-empty share token
// names an unexpired share of this run, or of an explore listing it whose owner may read it.
// 404 / 500 for the run lookup (before the token; 503 for a lock held past the busy wait), then
// 401 anonymous, 403 known. A failed run lookup is logged, inside `span` (the request's) when
// given.
Access<RunMeta> require_run_read(const AuthState& auth, AuthorizationHeader authorization, const std::string& run_id,
                                 const std::optional<std::string>& share_token, const log::Span* span = nullptr);

// Read rights without a share, plus ownership of the run's project.
Access<RunMeta> require_run_write(const AuthState& auth, AuthorizationHeader authorization,
                                  const std::string& run_id, const log::Span* span = nullptr);

// An administrator or the project's owner; 401, else 403. A failed owner lookup is no refusal:
// 500, or 503 for a lock held past the busy wait (logged at WARN).
Access<UserInfo> require_project_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& project);

// An administrator (without any lookup) or the explore's owner; 401, else 403 (also when the
// lookup fails, which is logged at WARN).
Access<UserInfo> require_explore_write(const AuthState& auth, AuthorizationHeader authorization,
                                       const std::string& explore_id, const log::Span* span = nullptr);

// Does the user own the run, report or explore a share names? Other types have no owner. A failed
// lookup counts as no and is logged at WARN with `context`.
bool owns_shared_resource(const Storage& storage, const UserInfo& user, std::string_view resource_type,
                          const std::string& resource_id, std::string_view context, const log::Span* span = nullptr);

// An administrator, or the owner of the run, report or explore the share opens (expired or not);
// 401, else 403 (an unknown share or a failed lookup too, the latter logged at WARN).
Access<UserInfo> require_share_write(const AuthState& auth, AuthorizationHeader authorization,
                                     const std::string& share_token, const log::Span* span = nullptr);

// Does a non-empty token name a live share (now <= expires_at) of exactly this resource type and
// id, both compared byte for byte? The report and explore reads use it once their owner test
// failed. A failed share lookup counts as no and is logged at WARN with `context`. A share that
// opens is recorded as the caller of `authorization`'s request unless a user was: as the links of
// `owner`, the resource's owner, when it has one.
bool share_opens(const AuthState& auth, AuthorizationHeader authorization, const std::optional<std::string>& share_token,
                 std::string_view resource_type, std::string_view resource_id, std::optional<std::int64_t> owner,
                 std::string_view context, const log::Span* span = nullptr);

// The dashboard when the caller may write its run; 404 / 500 for the dashboard lookup first.
Access<RunDashboardRow> require_dashboard_write(const AuthState& auth, AuthorizationHeader authorization,
                                                const std::string& dashboard_id, const log::Span* span = nullptr);

}  // namespace vondrik
