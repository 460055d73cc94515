// User accounts, their UI theme and API tokens.

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/clock.hpp"

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// SQLite assigns id; insert_user reads it back.
constexpr std::string_view kInsertUser =
    "INSERT INTO vondrik_users (username, password, role, created_at, theme) VALUES (?, ?, ?, ?, ?)";

constexpr std::string_view kUserByName =
    "SELECT id, username, password, role, created_at, theme FROM vondrik_users WHERE username = ?";

constexpr std::string_view kUserById =
    "SELECT id, username, password, role, created_at, theme FROM vondrik_users WHERE id = ?";

// ORDER BY id keeps pages stable between calls. In SQLite, a negative LIMIT places no bound.
constexpr std::string_view kListUsers =
    "SELECT id, username, password, role, created_at, theme FROM vondrik_users ORDER BY id LIMIT ? OFFSET ?";

constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM vondrik_users";
// Uses the same order, LIMIT and OFFSET as kListUsers, so it sizes exactly the page list_users
// reads. CAST AS BLOB makes length() count bytes rather than characters. A NULL theme counts 0,
// and COALESCE turns the NULL sum of an empty page into 0. Example: "ana" (3) + 60-byte password +
// "admin" (5) + "{}" (2) = 70.
constexpr std::string_view kSizeUsers =
    "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM (SELECT length(CAST(username AS BLOB)) + "
    "length(CAST(password AS BLOB)) + length(CAST(role AS BLOB)) + COALESCE(length(CAST(theme AS BLOB)), 0) AS bytes "
    "FROM vondrik_users ORDER BY id LIMIT ? OFFSET ?)";
constexpr std::string_view kUpdateRole = "UPDATE vondrik_users SET role = ? WHERE id = ?";
constexpr std::string_view kUpdatePassword = "UPDATE vondrik_users SET password = ? WHERE id = ?";
constexpr std::string_view kDeleteUser = "DELETE FROM vondrik_users WHERE id = ?";
constexpr std::string_view kGetTheme = "SELECT theme FROM vondrik_users WHERE id = ?";
constexpr std::string_view kUpdateTheme = "UPDATE vondrik_users SET theme = ? WHERE id = ?";

constexpr std::string_view kCreateToken =
    "INSERT INTO api_tokens (token, user_id, name, created_at, expires_at) VALUES (?, ?, ?, ?, ?)";

constexpr std::string_view kListTokens =
    "SELECT token, user_id, name, created_at, expires_at FROM api_tokens WHERE user_id = ? ORDER BY created_at DESC";

// Counts the token and name bytes of one user's tokens; a missing name counts 0.
constexpr std::string_view kSizeTokens =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(token AS BLOB)) + COALESCE(length(CAST(name AS BLOB)), 0)), 0) "
    "FROM api_tokens WHERE user_id = ?";

constexpr std::string_view kDeleteToken = "DELETE FROM api_tokens WHERE token = ?";
// Has no user condition, so it removes matching tokens of every user.
constexpr std::string_view kDeleteTokensByName = "DELETE FROM api_tokens WHERE name = ?";
constexpr std::string_view kUpdateTokenExpiry = "UPDATE api_tokens SET expires_at = ? WHERE token = ?";

// The stored theme is not read here; the record carries "{}".
constexpr std::string_view kUserByToken =
    "SELECT u.id, u.username, u.password, u.role, u.created_at, t.expires_at "
    "FROM api_tokens t JOIN vondrik_users u ON u.id = t.user_id "
    "WHERE t.token = ? AND (t.expires_at IS NULL OR t.expires_at > ?)";

// Matches the column order shared by kUserByName, kUserById and kListUsers; those SELECT lists
// must keep it.
UserRow read_user(Statement& s) {
    return UserRow{s.integer(0), s.text(1), s.text(2), s.text(3), s.real(4), s.text(5)};
}

// NULL name or expiry reads as nullopt. An absent expiry means the token never expires in
// kUserByToken.
ApiToken read_token(Statement& s) {
    return ApiToken{s.text(0), s.integer(1), s.optional_text(2), s.real(3), s.optional_real(4)};
}

}  // namespace

StorageResult<std::int64_t> SqliteStorage::insert_user(const UserRow& user) const {
    // last_insert_rowid is read on the same connection inside the same call, so it is the id of
    // the row just inserted.
    return pool_->run([&](Connection& conn) -> StorageResult<std::int64_t> {
        auto done = sqlite::execute(conn, kInsertUser, user.username, user.password, user.role, user.created_at,
                                    user.theme);
        if (!done) return storage_failure(done.error());
        return conn.last_insert_rowid();
    });
}

StorageResult<std::optional<UserRow>> SqliteStorage::get_user_by_username(const std::string& username) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kUserByName, read_user, username); });
}

StorageResult<std::optional<UserRow>> SqliteStorage::get_user_by_id(std::int64_t id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kUserById, read_user, id); });
}

StorageResult<std::vector<UserRow>> SqliteStorage::list_users(std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListUsers, read_user, sqlite::page_limit(limit), sqlite::page_offset(offset));
    });
}

StorageResult<std::int64_t> SqliteStorage::count_users() const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_count(conn, kCountUsers); });
}

StorageResult<RecordsSize> SqliteStorage::size_users(std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        auto size = sqlite::fetch_first(conn, kSizeUsers, sqlite::read_records_size, sqlite::page_limit(limit),
                                        sqlite::page_offset(offset));
        if (!size) return storage_failure(size.error());
        // An absent row reads as zero records and zero bytes.
        return size->value_or(RecordsSize{});
    });
}

StorageResult<void> SqliteStorage::update_user_role(std::int64_t id, const std::string& role) const {
    // Held across the write, because role changes are among the writes access_generation counts.
    // The same holds for the other counted methods here.
    const auto counted = access_.change();
    return execute(kUpdateRole, role, id);
}

StorageResult<void> SqliteStorage::update_user_password(std::int64_t id, const std::string& password) const {
    const auto counted = access_.change();
    return execute(kUpdatePassword, password, id);
}

StorageResult<void> SqliteStorage::delete_user(std::int64_t id) const {
    const auto counted = access_.change();
    return execute(kDeleteUser, id);
}

StorageResult<std::string> SqliteStorage::get_user_theme(std::int64_t id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<std::string> {
        auto theme = sqlite::fetch_first(conn, kGetTheme, [](Statement& s) { return s.text(0); }, id);
        if (!theme) return storage_failure(theme.error());
        // A user with no row gets the default theme, not a failure.
        return theme->value_or(default_theme_json());
    });
}

// Not counted as an access change: the theme decides nothing about who may do what.
StorageResult<void> SqliteStorage::update_user_theme(std::int64_t id, const std::string& theme) const {
    return execute(kUpdateTheme, theme, id);
}

StorageResult<void> SqliteStorage::create_api_token(const std::string& token, std::int64_t user_id,
                                                    const std::optional<std::string>& name,
                                                    std::optional<double> expires_at) const {
    // created_at comes from the clock here, not from the caller. A nullopt name or expiry binds
    // NULL through the optional overload.
    return execute(kCreateToken, token, user_id, name, now_ts(), expires_at);
}

StorageResult<std::vector<ApiToken>> SqliteStorage::list_api_tokens(std::int64_t user_id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_all(conn, kListTokens, read_token, user_id); });
}

StorageResult<RecordsSize> SqliteStorage::size_api_tokens(std::int64_t user_id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        auto size = sqlite::fetch_first(conn, kSizeTokens, sqlite::read_records_size, user_id);
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<void> SqliteStorage::delete_api_token(const std::string& token) const {
    const auto counted = access_.change();
    return execute(kDeleteToken, token);
}

StorageResult<std::uint64_t> SqliteStorage::delete_api_tokens_by_name(const std::string& name) const {
    const auto counted = access_.change();
    return pool_->run([&](Connection& conn) -> StorageResult<std::uint64_t> {
        auto changed = sqlite::execute(conn, kDeleteTokensByName, name);
        if (!changed) return storage_failure(changed.error());
        // The result is the number of rows the delete removed, zero when no token bears the name.
        return static_cast<std::uint64_t>(*changed);
    });
}

StorageResult<void> SqliteStorage::update_api_token_expiry(const std::string& token,
                                                           std::optional<double> expires_at) const {
    const auto counted = access_.change();
    // Bound in the SQL's order, expiry first. A nullopt expiry stores NULL, making the token last
    // for good.
    return execute(kUpdateTokenExpiry, expires_at, token);
}

StorageResult<std::optional<TokenHolder>> SqliteStorage::get_user_by_api_token(const std::string& token) const {
    // now is taken once, before a connection is obtained. The strict > rejects a token at its
    // expiry instant: with expires_at 100.0 and now 100.0, the answer is nullopt.
    const double now = now_ts();
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_first(
            conn, kUserByToken,
            [](Statement& s) {
                // The theme is not selected, so the record carries default_theme_json() whatever
                // the user stored.
                UserRow user{s.integer(0), s.text(1), s.text(2), s.text(3), s.real(4), default_theme_json()};
                return TokenHolder{std::move(user), s.optional_real(5)};
            },
            token, now);
    });
}

}  // namespace vondrik
