/*
 * Keeps the once-only shutdown flag and its subscribers. The flag is set under the mutex that
 * guards the map, so a subscribe racing trigger either lands in the swapped-out map or sees the
 * flag and runs its callback itself.
 */
#include "server/http/shutdown.hpp"

#include <vector>

namespace vondrik::http {

void ShutdownSignal::trigger() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard guard(mutex_);
        if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
        callbacks.swap(callbacks_);
    }
    // Callbacks run after the lock is released, in id order, so one may subscribe or unsubscribe
    // without deadlocking.
    for (auto& [id, cb] : callbacks) cb();
}

std::uint64_t ShutdownSignal::subscribe(std::function<void()> callback) {
    {
        std::lock_guard guard(mutex_);
        if (!triggered_.load(std::memory_order_acquire)) {
            const auto id = next_id_++;
            callbacks_.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void ShutdownSignal::unsubscribe(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    callbacks_.erase(id);
}

}  // namespace vondrik::http
