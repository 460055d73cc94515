#pragma once

// The bytes held for request heads still arriving, over every connection. A head costs the
// server its buffer before any token can be checked, and the server takes as many connections
// as it has descriptors, so past this bound the heads that began longest ago are closed: a
// client sending many heads and never ending them cannot keep newer requests from being read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace vondrik::http {

class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit) : limit_(limit) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // One head being read; counted until dropped. Must not outlive its budget.
    class Head {
    public:
        Head(Head&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), age_(other.age_) {}
        Head(const Head&) = delete;
        Head& operator=(const Head&) = delete;
        ~Head();

        // Counts `bytes` for this head in place of what it counted before, closing the oldest
        // heads while the whole is over the bound. False once this head has been closed, by
        // this call or an earlier one: it must stop reading.
        bool hold(std::size_t bytes);

    private:
        friend class HeadBudget;
        Head(HeadBudget* budget, std::uint64_t age) : budget_(budget), age_(age) {}
        HeadBudget* budget_;
        std::uint64_t age_;
    };

    // Starts counting a head. `age` orders heads, smaller being older, and is unique among them;
    // `close` is called, on whatever thread passes the bound and with no lock held, when the
    // head is closed for it while its reader waits.
    Head start(std::uint64_t age, std::function<void()> close);

    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    struct Counted {
        std::size_t bytes = 0;
        std::function<void()> close;
    };

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Counted> heads_;  // oldest first
    std::size_t held_ = 0;
    bool closing_ = false;  // said once until the heads are well under the bound again
};

}  // namespace vondrik::http
