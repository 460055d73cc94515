/*
 * Resolves bearer text to a user, keeps login sessions in a mutex-guarded map, and carries out
 * account writes through storage. A token is first looked up as a live session, whose user is then
 * read from storage; otherwise it is tried as an API token. Each successful resolution is handed
 * to the memo along with the access count taken before the read. remembered_user follows the same
 * session-then-token order against the memo alone. Account writes run one at a time under
 * account_writes_, while password hashing and reads stay outside that lock.
 */
#include "server/auth/auth_state.hpp"

#include "core/log/logger.hpp"
#include "core/util/clock.hpp"
#include "server/auth/token.hpp"
#include "server/log_targets.hpp"

#include <utility>

namespace vondrik {

namespace {

// A row without an id maps to id 0.
UserInfo user_info(const UserRow& row) { return UserInfo{row.id.value_or(0), row.username, row.role}; }

// A failed lookup still answers "nobody"; the event makes an outage visible behind the 401s.
void log_resolution_failure(const StorageError& error, const log::Span* span) {
    const std::string text = error.display();
    log::event(log::Level::Warn, kRoutesLog, "token resolution failed", {{"error", log::display(text)}}, span);
}

// The store's state rather than the token's: a read that failed for a resource (descriptors,
// memory, a failing disk, a lock) may pass when tried again.
bool resolution_may_pass(const StorageError& error) {
    return error.passes_later() || error.kind() == StorageError::Kind::Io;
}

}  // namespace

AuthState::AuthState(StorageHandle storage, std::string_view admin_password, AuthOptions options)
    : storage_(std::move(storage)),
      options_(std::move(options)),
      memo_(storage_, [this] { return now(); }, options_.memo) {
    // This must run before now() is used below. The memo's clock reaches options_.clock only
    // through now() at call time, so the memo picks up this default too.
    if (!options_.clock) options_.clock = &now_ts;
    auto admin = storage_->get_user_by_username("admin");
    // Both a failed lookup and a missing row lead to the insert.
    if (!admin || !*admin) {
        UserRow row;
        row.username = "admin";
        row.password = hash_password(admin_password, options_.pbkdf2_iterations);
        row.role = kAdminRole;
        row.created_at = now();
        row.theme = default_theme_json();
        created_admin_ = storage_->insert_user(row).has_value();
    }
    (void)storage_->delete_api_tokens_by_name("login");
}

double AuthState::now() const { return options_.clock(); }

std::optional<UserInfo> AuthState::get_user_by_token(std::string_view token, const log::Span* span,
                                                     bool* passing) const {
    // Logs every storage failure, and sets passing only when the caller gave a flag and
    // resolution_may_pass accepts the error; a missing row logs nothing.
    const auto failed = [&](const StorageError& error) {
        log_resolution_failure(error, span);
        if (passing && resolution_may_pass(error)) *passing = true;
    };
    const std::string key(token);
    if (auto session = session_user(key, now())) {
        // The session alone decides: a removed user's session resolves to nobody, even if an
        // API token of the same text exists.
        const auto count = memo_.before_lookup();
        // The count is taken before this read, so a write that finishes during it moves the count
        // past the remembered one, and the memo will not trust this finding.
        auto user = storage_->get_user_by_id(*session);
        if (!user) failed(user.error());
        // Both a storage failure and a missing user answer nobody; only the former reached failed.
        if (!user || !*user) return std::nullopt;
        // The id comes from the session, the name and role from the fresh row.
        UserInfo found{*session, (*user)->username, (*user)->role};
        memo_.remember_user(found, count);
        return found;
    }
    const auto count = memo_.before_lookup();
    auto holder = storage_->get_user_by_api_token(key);
    if (!holder) failed(holder.error());
    if (!holder || !*holder) return std::nullopt;
    UserInfo found = user_info((*holder)->user);
    memo_.remember_token(key, found, (*holder)->expires_at, count);
    return found;
}

std::optional<UserInfo> AuthState::remembered_user(std::string_view token) const {
    const std::string key(token);
    // Mirrors get_user_by_token: a live session decides alone, so a session whose user the memo
    // lacks gives nothing rather than falling through to the token memo.
    if (auto session = session_user(key, now())) return memo_.user(*session);
    return memo_.token_user(key);
}

std::optional<std::int64_t> AuthState::session_user(const std::string& token, double at) const {
    std::lock_guard sessions(sessions_mutex_);
    // A session is live only while at is strictly below expires_at: one created at 1000 expires at
    // 87400 and is already dead at 87400.
    if (auto it = sessions_.find(token); it != sessions_.end() && at < it->second.expires_at) {
        return it->second.user_id;
    }
    return std::nullopt;
}

void AuthState::purge_expired_sessions() const {
    const double at = now();
    std::lock_guard sessions(sessions_mutex_);
    // This is written as the negation of session_user's liveness test, so exactly the entries it
    // would refuse are dropped.
    std::erase_if(sessions_, [at](const auto& entry) { return !(at < entry.second.expires_at); });
}

std::string AuthState::new_session(std::int64_t user_id, double created) const {
    // The token is generated and the purge run before the lock is taken here; purge takes and
    // releases the same non-recursive mutex itself, so it cannot be called while holding it.
    std::string token = generate_token();
    purge_expired_sessions();
    std::lock_guard sessions(sessions_mutex_);
    // insert_or_assign replaces any entry already stored under the same token text.
    sessions_.insert_or_assign(token, SessionEntry{user_id, created + kSessionLifetimeSeconds});
    return token;
}

std::expected<LoginOutcome, AccountRefusal> AuthState::login(const std::string& username,
                                                             std::string_view password) const {
    auto found = storage_->get_user_by_username(username);
    if (!found) return std::unexpected(AccountRefusal{std::move(found.error())});
    // An unknown user and a wrong password give the same empty refusal; only a storage error is
    // carried.
    if (!*found || !verify_password(password, (*found)->password)) return std::unexpected(AccountRefusal{});
    const UserRow& row = **found;
    const std::int64_t id = row.id.value_or(0);
    // The lifetime counts from when the session is stored, after the (slow) password check.
    std::string token = new_session(id, now());
    return LoginOutcome{std::move(token), UserInfo{id, row.username, row.role}};
}

std::expected<LoginOutcome, StorageError> AuthState::register_user(const std::string& username,
                                                                   std::string_view password) const {
    // Unlike login, the session lifetime counts from this moment, before hashing.
    const double created = now();
    UserRow row;
    row.username = username;
    // Hashing happens before the write lock is taken, so concurrent account writes do not wait on
    // it.
    row.password = hash_password(password, options_.pbkdf2_iterations);
    row.role = kExperimenterRole;
    row.created_at = created;
    row.theme = default_theme_json();
    StorageResult<std::int64_t> id;
    {
        std::lock_guard writes(account_writes_);
        id = storage_->insert_user(row);
    }
    if (!id) return std::unexpected(std::move(id.error()));
    // The session is made after the lock is released; a failed insert makes none.
    std::string token = new_session(*id, created);
    return LoginOutcome{std::move(token), UserInfo{*id, username, kExperimenterRole}};
}

StorageResult<std::int64_t> AuthState::create_user(const std::string& username, std::string_view password,
                                                   const std::string& role) const {
    UserRow row;
    row.username = username;
    row.password = hash_password(password, options_.pbkdf2_iterations);
    row.role = role;
    row.created_at = now();
    row.theme = default_theme_json();
    std::lock_guard writes(account_writes_);
    return storage_->insert_user(row);
}

std::expected<void, AccountRefusal> AuthState::change_password(std::int64_t user_id, std::string_view old_password,
                                                               std::string_view new_password) const {
    // The read and the password check run outside account_writes_; only the update is serialized.
    auto user = storage_->get_user_by_id(user_id);
    if (!user) return std::unexpected(AccountRefusal{std::move(user.error())});
    if (!*user || !verify_password(old_password, (*user)->password)) return std::unexpected(AccountRefusal{});
    const std::string hashed = hash_password(new_password, options_.pbkdf2_iterations);
    std::lock_guard writes(account_writes_);
    if (auto done = storage_->update_user_password(user_id, hashed); !done) {
        return std::unexpected(AccountRefusal{std::move(done.error())});
    }
    return {};
}

StorageResult<void> AuthState::set_password(std::int64_t user_id, std::string_view new_password) const {
    const std::string hashed = hash_password(new_password, options_.pbkdf2_iterations);
    std::lock_guard writes(account_writes_);
    return storage_->update_user_password(user_id, hashed);
}

StorageResult<void> AuthState::set_role(std::int64_t user_id, const std::string& role) const {
    std::lock_guard writes(account_writes_);
    return storage_->update_user_role(user_id, role);
}

StorageResult<void> AuthState::remove_user(std::int64_t user_id) const {
    std::lock_guard writes(account_writes_);
    return storage_->delete_user(user_id);
}

StorageResult<std::vector<UserInfo>> AuthState::list_users() const {
    auto rows = storage_->list_users(kNoLimit, std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<UserInfo> users;
    users.reserve(rows->size());
    for (const auto& row : *rows) users.push_back(user_info(row));
    return users;
}

std::size_t AuthState::session_count() const {
    std::lock_guard sessions(sessions_mutex_);
    return sessions_.size();
}

}  // namespace vondrik
