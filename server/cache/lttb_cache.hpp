#pragma once

// Recent answers of the single-series metric query, each kept for a fixed time, at most a fixed
// number of entries. Not synchronised: the application state holds it behind an async mutex.

#include "core/domain/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vondrik {

class LttbCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Series = std::vector<JsonValue>;

    LttbCache(std::size_t max_entries, std::chrono::nanoseconds ttl, Clock clock = &std::chrono::steady_clock::now);

    // A copy of the list stored under `key` while it is younger than the lifetime.
    std::optional<Series> get(const std::string& key) const;

    // Stores `series` under `key`, first evicting the oldest entry when the cache is full.
    void set(const std::string& key, Series series);

    std::size_t size() const { return entries_.size(); }

    // The key of one query. Each field is written with its length in front, and an absent text
    // differs from an empty one, so no two different queries share a key whatever their texts hold.
    static std::string make_key(std::string_view run_id, const std::optional<std::string>& key,
                                const std::optional<std::string>& context, std::uint64_t max_points);

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored;
        Series series;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::size_t max_entries_;
    std::chrono::nanoseconds ttl_;
    Clock clock_;
};

}  // namespace vondrik
