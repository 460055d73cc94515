#pragma once

// The connections of one address that a bound may close, in the order it closes them once that
// address gives way: the one making least progress for what it holds first. The bound on
// connections and the bound on unfinished heads both close in this order.
//  1. A head silent for 10 s, whatever it holds (the most bytes first, then the idlest).
//  2. A kept-alive connection waiting for its next request, the longest idle first: its client
//     reopens it at no loss.
//  3. The heads holding the most bytes, a head in its first 2 s after every head holding as much,
//     the idlest first among equals, then the oldest. So a small head that keeps arriving,
//     however slowly, goes after large heads, however fresh.
// A connection being handled or answered is never in it. Time moves heads along (young to
// settled, either to silent) lazily, when the order is asked. O(log n) a change.
// Not thread-safe: its bound's lock guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace vondrik::http {

class ClosingOrder {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Where a connection stands: reading a head (or a body nothing reads) that holds `bytes`,
    // begun at `began`, its last byte at `active`; or, `waiting`, waiting for its next request
    // since `active`.
    struct Standing {
        std::size_t bytes = 0;
        TimePoint began;
        TimePoint active;
        bool waiting = false;
    };

    // Puts `id` in the order as it stands as of `now`; it must not be in it.
    void place(std::uint64_t id, const Standing& standing, TimePoint now);
    // Takes `id` out of the order, if it is in it.
    void remove(std::uint64_t id);
    // The first to close as of `now`, other than `but`.
    std::optional<std::uint64_t> first(TimePoint now, std::uint64_t but = 0);
    bool empty() const { return placed_.empty(); }

private:
    enum class Phase : std::uint8_t { Young, Settled, Silent, Waiting };
    struct Placed {
        Standing standing;
        Phase phase;
    };
    // A head in the order it closes within its phase: the most bytes first, then the idlest,
    // then the oldest.
    using Ranked = std::tuple<std::size_t, TimePoint, std::uint64_t>;
    struct ClosesFirst {
        bool operator()(const Ranked& a, const Ranked& b) const {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
            return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
        }
    };
    using Timed = std::pair<TimePoint, std::uint64_t>;

    // Moves the heads that time has moved along into their phase as of `now`.
    void age(TimePoint now);
    void put(std::uint64_t id, Placed& placed);

    std::unordered_map<std::uint64_t, Placed> placed_;
    std::set<Ranked, ClosesFirst> young_, settled_, silent_;
    std::set<Timed> waiting_;    // by when it began to wait
    std::set<Timed> by_began_;   // the young, to settle them
    std::set<Timed> by_active_;  // the young and the settled, to find those gone silent
};

}  // namespace vondrik::http
