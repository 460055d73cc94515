#pragma once

// The bytes held for request heads still arriving, and for bodies nothing reads while they
// arrive, over every connection. A head costs the server its buffer before any token can be
// checked, and the server takes as many connections as it has descriptors, so past this bound
// heads are closed. Who gives way is the rule every bound shared out by address follows
// (AddressShares): the address of the head being read, unless it holds less than its fair share
// (the bound over the addresses holding heads); then the address holding the most beyond its
// share, when it holds more. Within the address, heads close in the order the cap on connections
// follows too (ClosingOrder): a head silent for a long while first (whatever it holds), then
// those holding the most bytes, a head in its first moments after every head holding as much,
// the idlest first among equals. A client sending many large heads and never ending them cannot
// keep other requests from being read, an address holding no more than its share is never closed
// for others (a flood spread thin over many addresses closes its own newcomers), and a small head
// that keeps arriving, however slowly, is not closed for large heads from its address, however
// fresh: clients behind one address are not closed for a flood from it. A connection waiting for
// its next request is not counted here: the cap on connections bounds those. Choosing a head to
// close costs O(log n).

#include "core/util/client_key.hpp"
#include "core/util/ranked_clients.hpp"
#include "server/http/closing_order.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vondrik::http {

class HeadBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit HeadBudget(std::size_t limit, Clock clock = &std::chrono::steady_clock::now)
        : limit_(limit), clock_(std::move(clock)) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // One head being read; counted until dropped. Must not outlive its budget.
    class Head {
    public:
        Head(Head&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), id_(other.id_) {}
        Head(const Head&) = delete;
        Head& operator=(const Head&) = delete;
        ~Head();

        // Counts `bytes` for this head in place of what it counted before, `received` being the
        // bytes of the head that arrived so far, and closes heads while the whole is over the
        // bound. False once this head has been closed, by this call or an earlier one: it must
        // stop reading.
        bool hold(std::size_t bytes, std::size_t received);

    private:
        friend class HeadBudget;
        Head(HeadBudget* budget, std::uint64_t id) : budget_(budget), id_(id) {}
        HeadBudget* budget_;
        std::uint64_t id_;
    };

    // Starts counting a head from `source`, its connection's address; it begins now. `close` is
    // called, on whatever thread passes the bound and with no lock held, when the head is closed
    // for it while its reader waits.
    Head start(ClientKey source, std::function<void()> close);

    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Unranked: counted while the heads hold too little for any to be closed, so that an
    // ordinary request costs a count, not the upkeep of an order. Ranked: in its address's order.
    enum class Phase : std::uint8_t { None, Unranked, Ranked };
    struct Counted {
        ClientKey source;
        std::size_t bytes = 0;
        std::size_t received = 0;
        TimePoint began;
        TimePoint active;  // its last byte, else when it began
        Phase phase = Phase::None;  // None while it holds nothing
        std::function<void()> close;
    };
    using Heads = std::unordered_map<std::uint64_t, Counted>;

    // Takes the head out of its address's order and what it holds off the counts; the lock is held.
    void unrank_locked(Heads::iterator head);
    // Counts the head's bytes and, while the heads are ranked, puts it in its address's order as
    // of `now`; the lock is held.
    void rank_locked(Heads::iterator head, TimePoint now);
    // Puts a counted head in its address's order as of `now`; the lock is held.
    void place_locked(Heads::iterator head, TimePoint now);
    // Ranks every counted head once the heads hold more than half the bound, and stops ranking
    // once they hold less than an eighth: an order is kept only where something may be closed.
    void rerank_locked(TimePoint now);
    // Uncounts the head and hands over its `close`; the lock is held.
    std::function<void()> drop_locked(Heads::iterator head);
    // The head to close next: of the address that gives way (AddressShares::who_gives_way: its
    // own for `reading`, the head being read now, unless its address holds less than its share),
    // first in its ClosingOrder, other than `reading` unless it is that address's only one. The
    // lock is held.
    Heads::iterator next_to_close_locked(TimePoint now, std::uint64_t reading);

    const std::size_t limit_;
    const Clock clock_;
    mutable std::mutex mutex_;
    Heads heads_;
    std::unordered_map<ClientKey, ClosingOrder> by_source_;  // of addresses holding some
    AddressShares shares_;                             // what each holds, ranked; no client but the address
    std::uint64_t last_id_ = 0;
    std::size_t held_ = 0;
    bool ranking_ = false;  // the heads are in their addresses' order (by_source_, shares_)
    bool closing_ = false;  // said once until the heads are well under the bound again
};

}  // namespace vondrik::http
