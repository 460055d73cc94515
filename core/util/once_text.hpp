#pragma once

// A text worked out from an immutable value by whichever reader needs it first, then shared by
// every other reader: e.g. the wire form of a live event that many streams send. Copies start
// empty, since the value they sit beside may differ.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace vondrik {

class OnceText {
public:
    OnceText() = default;
    OnceText(const OnceText&) noexcept {}
    OnceText& operator=(const OnceText&) noexcept {
        reset();
        return *this;
    }
    ~OnceText() { reset(); }

    // Never part of what the value is.
    bool operator==(const OnceText&) const { return true; }

    // The text, made by `make()` on first use. Safe from many threads at once: readers racing
    // to be first may each make it, and all get the one that was kept.
    template <typename Make>
    const std::string& get(Make&& make) const {
        if (const std::string* text = text_.load(std::memory_order_acquire)) return *text;
        auto made = std::make_unique<std::string>(std::forward<Make>(make)());
        std::string* kept = nullptr;
        if (text_.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return *made.release();
        return *kept;
    }

private:
    void reset() noexcept { delete text_.exchange(nullptr, std::memory_order_acq_rel); }

    mutable std::atomic<std::string*> text_{nullptr};
};

}  // namespace vondrik
