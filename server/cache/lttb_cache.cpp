/*
 * Caches answers in an unordered map from key to store time and answer, with bytes_ holding the
 * summed key and answer sizes; every removal goes through erase so that sum stays exact. Expiry is
 * checked by age against ttl_ on each get and swept on each set, and eviction picks the entry with
 * the earliest store time. drops_ is a count that drop_run and drop_all raise, so
 * set_unless_dropped can refuse answers read before a drop.
 */
#include "server/cache/lttb_cache.hpp"

#include <iterator>

namespace vondrik {

LttbCache::LttbCache(std::size_t max_entries, std::chrono::nanoseconds ttl, Clock clock, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes), ttl_(ttl), clock_(std::move(clock)) {}

std::optional<LttbCache::Answer> LttbCache::get(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // An entry exactly ttl_ old already counts as expired; it stays in the map until the next set
    // sweeps it out.
    if (clock_() - it->second.stored >= ttl_) return std::nullopt;
    return it->second.answer;
}

LttbCache::Entries::iterator LttbCache::erase(Entries::iterator it) {
    bytes_ -= bytes_of(it->first, it->second.answer);
    return entries_.erase(it);
}

bool LttbCache::forget_if_too_large(const std::string& key, const Answer& answer) {
    // With the default 64 MiB budget the limit is 8 MiB of key plus answer, so a 9 MiB answer is
    // refused.
    if (bytes_of(key, answer) <= max_bytes_ / 8) return false;
    if (const auto old = entries_.find(key); old != entries_.end()) erase(old);
    return true;
}

void LttbCache::evict_oldest() {
    auto oldest = entries_.begin();
    // A linear scan over every entry; callers check that the map is not empty first, since begin()
    // of an empty map cannot be erased.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.stored < oldest->second.stored) oldest = it;
    }
    erase(oldest);
}

void LttbCache::set(const std::string& key, Answer answer) {
    const auto now = clock_();
    // Expired entries would otherwise stay until the cache is full, however large they are.
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = now - it->second.stored >= ttl_ ? erase(it) : std::next(it);
    }
    if (forget_if_too_large(key, answer)) return;
    const std::size_t size = bytes_of(key, answer);
    if (!entries_.empty() && entries_.size() >= max_entries_) evict_oldest();
    // The key's previous entry goes before the byte check so its bytes are not counted twice.
    if (const auto old = entries_.find(key); old != entries_.end()) erase(old);
    while (!entries_.empty() && bytes_ + size > max_bytes_) evict_oldest();
    bytes_ += size;
    entries_.emplace(key, Entry{now, std::move(answer)});
}

namespace {
// An absent field is written as a lone '-' and a present one as length, ':' and text, so an empty
// text gives "0:" and stays distinct from absent.
void append_field(std::string& out, const std::optional<std::string_view>& field) {
    if (!field) {
        out += '-';
        return;
    }
    out += std::to_string(field->size());
    out += ':';
    out += *field;
}
}  // namespace

void LttbCache::set_unless_dropped(std::uint64_t drops_seen, const std::string& key, const Answer& answer) {
    // A drop happened since the caller read drops(), so the answer may come from a deleted run's
    // points.
    if (drops_seen != drops_) return;
    // An answer too large to keep is not copied only to be let go.
    if (!forget_if_too_large(key, answer)) set(key, answer);
}

void LttbCache::drop_run(std::string_view run_id) {
    ++drops_;
    // Keys begin with the run id's field, its length in front: no other run's key has that start.
    std::string prefix;
    // For run "abc" the prefix is "3:abc"; run "abcd" writes "4:abcd", so it never matches.
    append_field(prefix, run_id);
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->first.starts_with(prefix) ? erase(it) : std::next(it);
    }
}

void LttbCache::drop_all() {
    ++drops_;
    entries_.clear();
    bytes_ = 0;
}

// For example run "r1", key "loss", no context and 500 points give "2:r14:loss-500"; the point
// count ends the key and needs no length.
std::string LttbCache::make_key(std::string_view run_id, const std::optional<std::string>& key,
                                const std::optional<std::string>& context, std::uint64_t max_points) {
    std::string out;
    out.reserve(run_id.size() + 32 + (key ? key->size() : 0) + (context ? context->size() : 0));
    append_field(out, run_id);
    append_field(out, key ? std::optional<std::string_view>(*key) : std::nullopt);
    append_field(out, context ? std::optional<std::string_view>(*context) : std::nullopt);
    out += std::to_string(max_points);
    return out;
}

}  // namespace vondrik
