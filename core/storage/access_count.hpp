#pragma once

// Counts a backend's writes that may change who a token names or who may write to a run, so that
// callers can keep what they found until one of them is done (see Storage::access_generation).

#include <atomic>
#include <cstdint>

namespace vondrik {

class AccessCount {
public:
    std::uint64_t now() const { return count_.load(); }
    // Counts a write just done.
    void add() const { count_.fetch_add(1); }

    // Held across such a write: counts it once the write is done, failed or not. Counting after
    // the write rather than before is what keeps a finding read before it from being trusted.
    class Change {
    public:
        explicit Change(const AccessCount& count) : count_(count) {}
        ~Change() { count_.add(); }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        const AccessCount& count_;
    };
    [[nodiscard]] Change change() const { return Change(*this); }

private:
    mutable std::atomic<std::uint64_t> count_{0};
};

}  // namespace vondrik
