// Users with their role, password hash and theme in "_users.json"; API tokens in
// "_api_tokens.json". Both files hold secrets and are created readable by the owner alone.
// Reads walk a file a record at a time and stop at a lookup's match; writes rewrite it whole.

#include "core/storage/file/file_names.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/storage/file/paging.hpp"
#include "core/storage/file/record_match.hpp"
#include "core/util/clock.hpp"

#include <algorithm>

namespace vondrik {

using namespace file_store;

// unwritable is checked before the collection is touched, so a refused user takes no id.
StorageResult<std::int64_t> FileStorage::insert_user(const UserRow& user) const {
    if (auto refused = unwritable(user)) return storage_failure(std::move(*refused));
    return change_collection<UserRow>(kUsersFile, [&](std::vector<UserRow>& users) -> StorageResult<std::int64_t> {
        // Usernames must be unique by exact comparison; a duplicate fails the whole change.
        if (std::ranges::any_of(users, [&](const UserRow& u) { return u.username == user.username; })) {
            return storage_failure(StorageError::invalid_operation("username already exists"));
        }
        // Above every stored id, even if the counter file was lost or reset.
        std::int64_t highest = 0;
        // A user without an id counts as 0. Stored ids 3 and 7 pass 7 to next_id.
        for (const auto& u : users) highest = std::max(highest, u.id.value_or(0));
        auto id = next_id(highest);
        if (!id) return id;
        // Only the stored copy gets the new id; the caller's row is left without it.
        users.push_back(user);
        users.back().id = *id;
        return id;
    });
}

StorageResult<std::optional<UserRow>> FileStorage::get_user_by_username(const std::string& username) const {
    // The walk stops at the first user whose username matches.
    return find_in_list_file<UserRow>(root_ / kUsersFile, [&](const UserRow& u) { return u.username == username; });
}

StorageResult<std::optional<UserRow>> FileStorage::get_user_by_id(std::int64_t id) const {
    return find_in_list_file<UserRow>(root_ / kUsersFile, with_id(id));
}

StorageResult<std::vector<UserRow>> FileStorage::list_users(std::optional<std::int64_t> limit,
                                                            std::optional<std::int64_t> offset) const {
    // With no limit given, a page holds kPageSize users; every user passes the filter.
    return read_page<UserRow>(
        root_ / kUsersFile, [](const UserRow&) { return true; }, limit.value_or(kPageSize), offset);
}

StorageResult<std::int64_t> FileStorage::count_users() const {
    return count_in_list_file<UserRow>(root_ / kUsersFile, [](const UserRow&) { return true; });
}

StorageResult<RecordsSize> FileStorage::size_users(std::optional<std::int64_t> limit,
                                                   std::optional<std::int64_t> offset) const {
    RecordsSize size;
    auto walked = walk_page<UserRow>(
        root_ / kUsersFile, [](const UserRow&) { return true; }, limit.value_or(kPageSize), offset,
        [&](const UserRow& u) {
            ++size.records;
            // Bytes are the sum of the string fields' lengths, not the size of the file.
            size.bytes += u.username.size() + u.password.size() + u.role.size() + u.theme.size();
        });
    if (!walked) return storage_failure(walked.error());
    return size;
}

// Role and password changes write only when a user matched, so an unknown id leaves the file
// as it was (or absent).
template <typename Set>
static StorageResult<void> change_matching_user(const std::filesystem::path& file, std::int64_t id, Set&& set) {
    // The whole list is read and every entry with the id is changed, so duplicates of an id all
    // get the new value.
    auto users = read_list_file<UserRow>(file);
    if (!users) return storage_failure(users.error());
    bool matched = false;
    for (auto& u : *users) {
        // The comma runs the setter and then marks the match in one statement.
        if (u.id == id) set(u), matched = true;
    }
    if (!matched) return {};
    return write_list_file(file, *users, FileMode::Secret);
}

StorageResult<void> FileStorage::update_user_role(std::int64_t id, const std::string& role) const {
    // counted is held to the end of the call, covering the lock, the read and the write.
    const auto counted = access_.change();
    // The lock is taken before the read, so the file rewritten is the one just read.
    auto held = lock();
    if (!held) return storage_failure(held.error());
    return change_matching_user(root_ / kUsersFile, id, [&](UserRow& u) { u.role = role; });
}

StorageResult<void> FileStorage::update_user_password(std::int64_t id, const std::string& password) const {
    const auto counted = access_.change();
    auto held = lock();
    if (!held) return storage_failure(held.error());
    return change_matching_user(root_ / kUsersFile, id, [&](UserRow& u) { u.password = password; });
}

StorageResult<void> FileStorage::delete_user(std::int64_t id) const {
    const auto counted = access_.change();
    return change_collection<UserRow>(kUsersFile, [&](std::vector<UserRow>& users) -> StorageResult<void> {
        // An unknown id removes nothing.
        std::erase_if(users, with_id(id));
        return {};
    });
}

StorageResult<std::string> FileStorage::get_user_theme(std::int64_t id) const {
    auto user = get_user_by_id(id);
    if (!user) return storage_failure(user.error());
    // A user that is not found gets the default theme rather than an error.
    if (!*user) return default_theme_json();
    return std::move((*user)->theme);
}

StorageResult<void> FileStorage::update_user_theme(std::int64_t id, const std::string& theme) const {
    return change_collection<UserRow>(kUsersFile, [&](std::vector<UserRow>& users) -> StorageResult<void> {
        for (auto& u : users) {
            // Every entry with the id is changed; an unknown id changes nothing.
            if (u.id == id) u.theme = theme;
        }
        return {};
    });
}

StorageResult<void> FileStorage::create_api_token(const std::string& token, std::int64_t user_id,
                                                  const std::optional<std::string>& name,
                                                  std::optional<double> expires_at) const {
    return change_collection<ApiToken>(kApiTokensFile, [&](std::vector<ApiToken>& tokens) -> StorageResult<void> {
        // Token strings are unique; a repeat is refused instead of adding a second entry.
        if (std::ranges::any_of(tokens, with_token(token))) {
            return storage_failure(StorageError::invalid_operation("api token already exists"));
        }
        // The creation time comes from now_ts, and unwritable is checked on the complete record
        // before it is added.
        ApiToken added{token, user_id, name, now_ts(), expires_at};
        if (auto refused = unwritable(added)) return storage_failure(std::move(*refused));
        tokens.push_back(std::move(added));
        return {};
    });
}

StorageResult<RecordsSize> FileStorage::size_api_tokens(std::int64_t user_id) const {
    RecordsSize size;
    auto walked = walk_list_file<ApiToken>(root_ / kApiTokensFile, [&](const ApiToken& t) {
        if (t.user_id != user_id) return;
        ++size.records;
        // Only this user's tokens count; a token without a name adds only its token length.
        size.bytes += t.token.size() + t.name.value_or("").size();
    });
    if (!walked) return storage_failure(walked.error());
    return size;
}

StorageResult<std::vector<ApiToken>> FileStorage::list_api_tokens(std::int64_t user_id) const {
    // With no limit or offset, every token of the user is returned.
    return read_page<ApiToken>(
        root_ / kApiTokensFile, [&](const ApiToken& t) { return t.user_id == user_id; }, std::nullopt, std::nullopt);
}

StorageResult<void> FileStorage::delete_api_token(const std::string& token) const {
    const auto counted = access_.change();
    return change_collection<ApiToken>(kApiTokensFile, [&](std::vector<ApiToken>& tokens) -> StorageResult<void> {
        std::erase_if(tokens, with_token(token));
        return {};
    });
}

StorageResult<std::uint64_t> FileStorage::delete_api_tokens_by_name(const std::string& name) const {
    const auto counted = access_.change();
    return change_collection<ApiToken>(kApiTokensFile, [&](std::vector<ApiToken>& tokens) -> StorageResult<std::uint64_t> {
        // The count of removed tokens is returned; a token without a name never equals the given
        // name.
        return std::erase_if(tokens, [&](const ApiToken& t) { return t.name == name; });
    });
}

StorageResult<void> FileStorage::update_api_token_expiry(const std::string& token,
                                                         std::optional<double> expires_at) const {
    const auto counted = access_.change();
    return change_collection<ApiToken>(kApiTokensFile, [&](std::vector<ApiToken>& tokens) -> StorageResult<void> {
        for (auto& t : tokens) {
            // Passing no expiry removes the token's limit.
            if (t.token == token) t.expires_at = expires_at;
        }
        return {};
    });
}

StorageResult<std::optional<TokenHolder>> FileStorage::get_user_by_api_token(const std::string& token) const {
    const double now = now_ts();
    auto found = find_in_list_file<ApiToken>(root_ / kApiTokensFile, [&](const ApiToken& t) {
        // A token stops matching at its expiry: with expires_at 100, a lookup at now 100 finds
        // nothing.
        return t.token == token && (!t.expires_at || now < *t.expires_at);
    });
    if (!found) return storage_failure(found.error());
    if (!*found) return std::nullopt;
    // A token whose user no longer exists yields no holder.
    auto user = get_user_by_id((*found)->user_id);
    if (!user) return storage_failure(user.error());
    if (!*user) return std::nullopt;
    return TokenHolder{std::move(**user), (*found)->expires_at};
}

}  // namespace vondrik
