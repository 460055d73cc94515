#pragma once

// A tap that holds the first batch the writer shows it while closed, until released, so that
// what is sent next stays queued behind it. Closed from the start unless made open; an open one
// can be closed again with hold().

#include "core/taps/batch_tap.hpp"

#include <condition_variable>
#include <latch>
#include <mutex>

namespace vondrik::testing {

class GateTap final : public BatchTap {
public:
    explicit GateTap(bool open = false) : open_(open) {}

    StorageResult<void> on_batch(const ConvertedBatch&) override {
        std::unique_lock lock(mutex_);
        if (open_) return {};
        if (!entered_once_) {
            entered_once_ = true;
            entered.count_down();
        }
        opened_.wait(lock, [&] { return open_; });
        return {};
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    std::latch entered{1};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    bool entered_once_ = false;
};

}  // namespace vondrik::testing
