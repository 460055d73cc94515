#pragma once

// The bytes held for request heads still arriving, and for connections waiting for their next
// request, over every connection. A head costs the server its buffer before any token can be
// checked, and the server takes as many connections as it has descriptors, so past this bound
// heads are closed: first those of the address holding the most, and among them a head silent
// for a long while (whatever it holds), then those holding the most bytes, a head in its first
// moments after every head holding as much, the idlest first among equals. A client sending many
// large heads and never ending them cannot keep other requests from being read, and a small head
// that keeps arriving, however slowly, is not closed for large heads from its address, however
// fresh: clients behind one address are not closed for a flood from it.

#include "core/util/client_key.hpp"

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

    // One head being read (or awaited); counted until dropped. Must not outlive its budget.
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
        // The head begins now, with nothing received: the next request of a connection that
        // waited for it.
        void restart();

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
    struct Counted {
        ClientKey source;
        std::size_t bytes = 0;
        std::size_t received = 0;
        TimePoint began;
        TimePoint last_byte;  // of the bytes received, when any
        std::function<void()> close;
    };

    // Uncounts the head and hands over its `close`; the lock is held.
    std::function<void()> drop_locked(std::unordered_map<std::uint64_t, Counted>::iterator head);
    // The head to close next: of the source holding the most, in the order above, other than
    // `reading` (the head being read now) unless it is that source's only one. The lock is held.
    std::unordered_map<std::uint64_t, Counted>::iterator next_to_close_locked(TimePoint now, std::uint64_t reading);

    const std::size_t limit_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Counted> heads_;
    std::unordered_map<ClientKey, std::size_t> by_source_;  // bytes, of sources holding some
    std::uint64_t last_id_ = 0;
    std::size_t held_ = 0;
    bool closing_ = false;  // said once until the heads are well under the bound again
};

}  // namespace vondrik::http
