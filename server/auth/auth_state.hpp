#pragma once

// The server's authentication state: resolves bearer tokens to identities, keeps the login
// sessions (in memory only) and carries out the account operations over storage.
//
// Every operation but remembered_user is synchronous and may block on storage: call it from the
// blocking pool, never from an I/O thread. Share it as a plain std::shared_ptr<AuthState>: it
// locks itself.
//
// Locking. The session map has its own lock, held only for map reads and writes, never across
// storage or password hashing, so token resolutions run side by side and no request waits on
// another one's storage read. Account writes (new users, passwords, roles, removals) run one at
// a time under a second lock: a backend that checks a user name and then writes (the file
// store) must not let one name be taken twice, nor one account change undo another.

#include "core/log/field.hpp"
#include "core/storage/storage.hpp"
#include "server/auth/access_memo.hpp"
#include "server/auth/password.hpp"
#include "server/auth/user_info.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vondrik {

inline constexpr double kSessionLifetimeSeconds = 86'400.0;

struct SessionEntry {
    std::int64_t user_id = 0;
    double expires_at = 0.0;  // live while now < expires_at
};

// What a successful login or registration gives: the new session token and the caller.
struct LoginOutcome {
    std::string token;
    UserInfo user;
};

// Why a login or a password change was refused. Callers answer every cause alike; the storage
// failure is kept so that an outage can be logged.
struct AccountRefusal {
    std::optional<StorageError> storage_error;  // none: unknown user or wrong password
};

struct AuthOptions {
    // Cost of new password hashes; tests lower it to stay fast.
    std::uint32_t pbkdf2_iterations = kPbkdf2Iterations;
    // Seconds since the Unix epoch; defaults to the wall clock.
    std::function<double()> clock;
    AccessMemoOptions memo;
};

class AuthState {
public:
    // Bootstraps the administrator "admin" with `admin_password` unless a user of that name
    // exists (a failed lookup counts as absent; a failed insert is ignored), then deletes the
    // API tokens named "login" (failure ignored). Blocks on storage.
    AuthState(StorageHandle storage, std::string_view admin_password, AuthOptions options = {});

    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    const StorageHandle& storage() const { return storage_; }
    // Whether construction stored a new "admin" account (start-up warns of a default password).
    bool created_admin() const { return created_admin_; }
    double now() const;

    // A live session names its user, read again from storage; otherwise the text is tried as an
    // API token. A storage failure counts as no user and is logged at WARN (inside `span`); one
    // that may pass later (descriptors or memory running out, a read error, a lock) also sets
    // `passing` when given, so that the caller is told to come back rather than refused.
    std::optional<UserInfo> get_user_by_token(std::string_view token, const log::Span* span = nullptr,
                                              bool* passing = nullptr) const;

    // The user the token resolved to a moment ago, as get_user_by_token found it, without storage
    // (AccessMemo); none when storage must be read to tell.
    std::optional<UserInfo> remembered_user(std::string_view token) const;
    // What token resolutions and run lookups found a moment ago.
    const AccessMemo& memo() const { return memo_; }

    // Drops every session that is no longer live.
    void purge_expired_sessions() const;

    // A new session for a matching name and password.
    std::expected<LoginOutcome, AccountRefusal> login(const std::string& username, std::string_view password) const;

    // A new "experimenter" with a session, or the storage failure that refused it. Nothing is
    // validated: uniqueness of names is left to storage.
    std::expected<LoginOutcome, StorageError> register_user(const std::string& username,
                                                            std::string_view password) const;

    // An account made by an administrator: stored with its role in one insert, without a session.
    StorageResult<std::int64_t> create_user(const std::string& username, std::string_view password,
                                            const std::string& role) const;

    // Refused when the user is missing or the old password does not match.
    std::expected<void, AccountRefusal> change_password(std::int64_t user_id, std::string_view old_password,
                                                        std::string_view new_password) const;

    // Administrator changes; an id without user changes nothing and succeeds. Sessions and API
    // tokens of the user stay; after a removal they resolve to nobody.
    StorageResult<void> set_password(std::int64_t user_id, std::string_view new_password) const;
    StorageResult<void> set_role(std::int64_t user_id, const std::string& role) const;
    StorageResult<void> remove_user(std::int64_t user_id) const;

    // Every user, by ascending id: no storage page size applies.
    StorageResult<std::vector<UserInfo>> list_users() const;

    // Live and expired sessions still held.
    std::size_t session_count() const;

private:
    std::string new_session(std::int64_t user_id, double now) const;
    // The user of the session under `token` while it lives at `at`.
    std::optional<std::int64_t> session_user(const std::string& token, double at) const;

    StorageHandle storage_;
    AuthOptions options_;
    bool created_admin_ = false;
    // Account writes one at a time; never taken by token resolution.
    mutable std::mutex account_writes_;
    mutable std::mutex sessions_mutex_;
    mutable std::unordered_map<std::string, SessionEntry> sessions_;
    AccessMemo memo_;
};

}  // namespace vondrik
