#pragma once

// The server's authentication state: resolves bearer tokens to identities, keeps the login
// sessions (in memory only) and carries out the account operations over storage.
//
// Every operation is synchronous and may block on storage: call it from the blocking pool,
// never from an I/O thread. The state locks itself: token resolutions and the storage steps of
// account operations run one at a time under its own lock, and password hashing runs outside
// that lock so a login does not stall every other request. Share it as a plain
// std::shared_ptr<AuthState>; wrapping it in another lock would hold that lock across hashing.

#include "core/storage/storage.hpp"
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

struct AuthOptions {
    // Cost of new password hashes; tests lower it to stay fast.
    std::uint32_t pbkdf2_iterations = kPbkdf2Iterations;
    // Seconds since the Unix epoch; defaults to the wall clock.
    std::function<double()> clock;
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
    double now() const;

    // A live session names its user, read again from storage; otherwise the text is tried as an
    // API token. Storage failures count as no user.
    std::optional<UserInfo> get_user_by_token(std::string_view token) const;

    // Drops every session that is no longer live.
    void purge_expired_sessions() const;

    // Nothing when the user is unknown, the password does not match or storage fails.
    std::optional<LoginOutcome> login(const std::string& username, std::string_view password) const;

    // A new "experimenter" with a session; the error is the storage failure's display text.
    // Nothing is validated: uniqueness of names is left to storage.
    std::expected<LoginOutcome, std::string> register_user(const std::string& username,
                                                           std::string_view password) const;

    // False when the user is missing, the old password does not match or storage fails.
    bool change_password(std::int64_t user_id, std::string_view old_password, std::string_view new_password) const;

    // Administrator reset; the storage outcome is discarded.
    void set_password(std::int64_t user_id, std::string_view new_password) const;

    // True when storage took the update (also for an id without user).
    bool set_role(std::int64_t user_id, const std::string& role) const;

    // Sessions and API tokens of the user stay, resolving to nothing from now on.
    StorageResult<void> remove_user(std::int64_t user_id) const;

    // The backend's default page of users; a storage failure gives an empty list.
    std::vector<UserInfo> list_users() const;

    // Live and expired sessions still held.
    std::size_t session_count() const;

private:
    std::string new_session(std::int64_t user_id, double now) const;

    StorageHandle storage_;
    AuthOptions options_;
    // Serialises token resolutions and account operations' storage steps. Taken before
    // sessions_mutex_, never after it.
    mutable std::mutex mutex_;
    mutable std::mutex sessions_mutex_;
    mutable std::unordered_map<std::string, SessionEntry> sessions_;
};

}  // namespace vondrik
