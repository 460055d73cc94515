#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vondrik::http {

// Raised once when the server begins draining. Long-lived responses (event streams) subscribe to
// end themselves; everything else may poll `triggered`.
class ShutdownSignal {
public:
    bool triggered() const { return triggered_.load(std::memory_order_acquire); }

    // Runs every subscribed callback once; later calls do nothing.
    void trigger();

    // `callback` runs at trigger, on the triggering thread (at once, here, if already triggered).
    // The id unsubscribes.
    std::uint64_t subscribe(std::function<void()> callback);
    void unsubscribe(std::uint64_t id);

private:
    std::atomic<bool> triggered_{false};
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace vondrik::http
