#pragma once

// Recent answers of the single-series metric query, each kept for a fixed time, at most a fixed
// number of entries and a fixed number of bytes (queries with distinct max_points are distinct
// entries, and a large run's answer is megabytes). Not synchronised: the application state holds
// it behind an async mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vondrik {

class LttbCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // An answer's JSON text, as it is sent.
    using Answer = std::string;

    // The server's budget: about as much as the answers of a busy dashboard refreshing.
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;

    LttbCache(std::size_t max_entries, std::chrono::nanoseconds ttl, Clock clock = &std::chrono::steady_clock::now,
              std::size_t max_bytes = kDefaultMaxBytes);

    // A copy of the answer stored under `key` while it is younger than the lifetime.
    std::optional<Answer> get(const std::string& key) const;

    // Stores `answer` under `key`. First drops the expired entries, evicts the oldest entry when
    // the cache holds max_entries, and then the oldest until the answer fits in max_bytes. An
    // answer over an eighth of max_bytes is not kept (and the key's older answer goes): a few
    // such answers would push out everything else.
    void set(const std::string& key, Answer answer);

    std::size_t size() const { return entries_.size(); }
    // The bytes of the keys and answers held.
    std::size_t bytes() const { return bytes_; }

    // Drops every answer about the run: a run created again under a deleted run's id must not
    // be answered from the deleted run's points.
    void drop_run(std::string_view run_id);
    // Drops every answer, when more runs went than are worth naming (a project's).
    void drop_all();

    // Counts the drops so far. A query notes it before it reads storage and stores its answer
    // with set_unless_dropped, so an answer read before a deletion is not kept after it.
    std::uint64_t drops() const { return drops_; }
    // The answer is copied only when it is kept.
    void set_unless_dropped(std::uint64_t drops_seen, const std::string& key, const Answer& answer);

    // The key of one query. Each field is written with its length in front, and an absent text
    // differs from an empty one, so no two different queries share a key whatever their texts hold.
    static std::string make_key(std::string_view run_id, const std::optional<std::string>& key,
                                const std::optional<std::string>& context, std::uint64_t max_points);

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored;
        Answer answer;
    };
    using Entries = std::unordered_map<std::string, Entry>;
    static std::size_t bytes_of(const std::string& key, const Answer& answer) { return key.size() + answer.size(); }
    Entries::iterator erase(Entries::iterator it);
    void evict_oldest();
    // True, with the key's older answer dropped, when `answer` is over an eighth of the budget.
    bool forget_if_too_large(const std::string& key, const Answer& answer);

    Entries entries_;
    std::size_t bytes_ = 0;
    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::chrono::nanoseconds ttl_;
    Clock clock_;
    std::uint64_t drops_ = 0;
};

}  // namespace vondrik
