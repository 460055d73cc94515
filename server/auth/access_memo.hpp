#pragma once

// What lookups found a moment ago of callers and runs, so that a request whose caller and runs
// were just looked up (a training script posting step after step) is checked on its I/O thread,
// without a trip to the blocking pool.
//
// A finding is remembered under the storage's access count as it was before the lookup began
// (Storage::access_generation) and trusted only while the count has not moved: every write of
// this process that may change it (a user removed or given another role, a token revoked or
// given another expiry, a run deleted) moves the count once it is done, so the next request reads
// storage again. Writes of other processes on the same storage are not counted: a finding is
// trusted for `lifetime` at most, which bounds how long they go unseen. Only what lets a request
// through is remembered; every refusal is decided by storage, and a backend without an access
// count remembers nothing.
//
// Thread-safe; never touches storage but for its count.

#include "core/storage/storage.hpp"
#include "server/auth/user_info.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vondrik {

struct AccessMemoOptions {
    double lifetime_seconds = 1.0;
    // Per kind of finding. When full, findings no longer trusted are dropped; if none is, the new
    // one is not remembered, and its requests take the blocking pool as before.
    std::size_t max_findings = 4096;
};

// What a run lookup found that the ingest rights check needs: who owns it and which run it is.
struct RememberedRun {
    std::optional<std::int64_t> owner_id;
    std::int64_t stamp = 0;
};

class AccessMemo {
public:
    // `clock` gives seconds since the Unix epoch, as token expiries count them.
    AccessMemo(StorageHandle storage, std::function<double()> clock, AccessMemoOptions options = {});

    // Taken before a lookup, handed with its finding to remember_*: none when nothing is to be
    // remembered.
    std::optional<std::uint64_t> before_lookup() const { return storage_->access_generation(); }

    void remember_user(const UserInfo& user, std::optional<std::uint64_t> count) const;
    void remember_token(std::string_view token, const UserInfo& user, std::optional<double> expires_at,
                        std::optional<std::uint64_t> count) const;
    void remember_run(std::string_view run_id, RememberedRun run, std::optional<std::uint64_t> count) const;

    // The user stored under this id, for a session naming it.
    std::optional<UserInfo> user(std::int64_t id) const;
    // The user a live API token names.
    std::optional<UserInfo> token_user(std::string_view token) const;
    std::optional<RememberedRun> run(std::string_view run_id) const;

private:
    struct Heard {
        std::uint64_t count = 0;
        double until = 0;  // trusted while now < until
    };
    template <typename Value>
    struct Finding {
        Value value;
        Heard heard;
    };
    struct TokenFinding {
        UserInfo user;
        std::optional<double> expires_at;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    template <typename Value>
    using ByText = std::unordered_map<std::string, Finding<Value>, TextHash, std::equal_to<>>;

    bool trusted(const Heard& heard, std::uint64_t count, double now) const;
    // Room for one more finding in `findings`, dropping those no longer trusted when it is full.
    template <typename Map>
    bool make_room(Map& findings, std::uint64_t count, double now) const;
    template <typename Map, typename Key, typename Value>
    void remember(Map& findings, const Key& key, Value value, std::optional<std::uint64_t> count) const;
    template <typename Value, typename Map, typename Key>
    std::optional<Value> recall(const Map& findings, const Key& key, double now) const;

    StorageHandle storage_;
    std::function<double()> clock_;
    AccessMemoOptions options_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::int64_t, Finding<UserInfo>> users_;
    mutable ByText<TokenFinding> tokens_;
    mutable ByText<RememberedRun> runs_;
};

}  // namespace vondrik
