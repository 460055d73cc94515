#include "server/cache/lttb_cache.hpp"

namespace vondrik {

LttbCache::LttbCache(std::size_t max_entries, std::chrono::nanoseconds ttl, Clock clock)
    : max_entries_(max_entries), ttl_(ttl), clock_(std::move(clock)) {}

std::optional<LttbCache::Answer> LttbCache::get(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (clock_() - it->second.stored >= ttl_) return std::nullopt;
    return it->second.answer;
}

void LttbCache::set(const std::string& key, Answer answer) {
    if (!entries_.empty() && entries_.size() >= max_entries_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.stored < oldest->second.stored) oldest = it;
        }
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{clock_(), std::move(answer)});
}

namespace {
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

void LttbCache::set_unless_dropped(std::uint64_t drops_seen, const std::string& key, Answer answer) {
    if (drops_seen == drops_) set(key, std::move(answer));
}

void LttbCache::drop_run(std::string_view run_id) {
    ++drops_;
    // Keys begin with the run id's field, its length in front: no other run's key has that start.
    std::string prefix;
    append_field(prefix, run_id);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void LttbCache::drop_all() {
    ++drops_;
    entries_.clear();
}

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
