/*
 * Caches users, token lookups and run findings read from storage, in mutex-guarded maps. Each
 * finding is tagged with the storage access generation it was read under and with an expiry time.
 * A finding is recalled only while the generation is unchanged and the clock is before its expiry,
 * so one change of the generation makes every finding stale at once. When a map is full, stale
 * entries are purged; if none were stale, the new finding is dropped.
 */
#include "server/auth/access_memo.hpp"

#include <utility>

namespace vondrik {

AccessMemo::AccessMemo(StorageHandle storage, std::function<double()> clock, AccessMemoOptions options)
    : storage_(std::move(storage)), clock_(std::move(clock)), options_(options) {}

// Both tests are needed, because a finding from an older generation is stale even before its
// lifetime ends. With a lifetime of 30 seconds, a finding heard at 100 holds while now < 130.
bool AccessMemo::trusted(const Heard& heard, std::uint64_t count, double now) const {
    return heard.count == count && now < heard.until;
}

template <typename Map>
bool AccessMemo::make_room(Map& findings, std::uint64_t count, double now) const {
    // Purging runs only once the map is full, so stale entries can linger until then.
    if (findings.size() < options_.max_findings) return true;
    std::erase_if(findings, [&](const auto& entry) { return !trusted(entry.second.heard, count, now); });
    return findings.size() < options_.max_findings;
}

template <typename Map, typename Key, typename Value>
void AccessMemo::remember(Map& findings, const Key& key, Value value, std::optional<std::uint64_t> count) const {
    // A read that came without a generation is never stored.
    if (!count) return;
    const double now = clock_();
    std::lock_guard lock(mutex_);
    // Moved already: what was read may be what the write changed.
    if (storage_->access_generation() != count) return;
    auto found = findings.find(key);
    if (found == findings.end()) {
        if (!make_room(findings, *count, now)) return;
        // An existing key keeps its slot and is overwritten below, so refreshing a finding needs
        // no room.
        found = findings.emplace(typename Map::key_type(key), typename Map::mapped_type{}).first;
    }
    // The lifetime counts from the clock reading taken before the lock, not from the storage read.
    found->second = {std::move(value), Heard{*count, now + options_.lifetime_seconds}};
}

template <typename Value, typename Map, typename Key>
std::optional<Value> AccessMemo::recall(const Map& findings, const Key& key, double now) const {
    const auto count = storage_->access_generation();
    // With no generation available, nothing is recalled.
    if (!count) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = findings.find(key);
    if (found == findings.end() || !trusted(found->second.heard, *count, now)) return std::nullopt;
    return found->second.value;
}

void AccessMemo::remember_user(const UserInfo& user, std::optional<std::uint64_t> count) const {
    remember(users_, user.id, user, count);
}

void AccessMemo::remember_token(std::string_view token, const UserInfo& user, std::optional<double> expires_at,
                                std::optional<std::uint64_t> count) const {
    remember(tokens_, token, TokenFinding{user, expires_at}, count);
}

void AccessMemo::remember_run(std::string_view run_id, RememberedRun run, std::optional<std::uint64_t> count) const {
    remember(runs_, run_id, run, count);
}

std::optional<UserInfo> AccessMemo::user(std::int64_t id) const { return recall<UserInfo>(users_, id, clock_()); }

std::optional<UserInfo> AccessMemo::token_user(std::string_view token) const {
    const double now = clock_();
    // The memo's lifetime and the token's own expiry are both judged against this single clock
    // reading.
    auto found = recall<TokenFinding>(tokens_, token, now);
    // Expired as storage judges it: live while now < expires_at.
    if (!found || (found->expires_at && !(now < *found->expires_at))) return std::nullopt;
    return std::move(found->user);
}

std::optional<RememberedRun> AccessMemo::run(std::string_view run_id) const {
    return recall<RememberedRun>(runs_, run_id, clock_());
}

}  // namespace vondrik
