#pragma once

// A tracker's own small pool of worker threads, on which its ingestion writer runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vondrik::tracker {

class TrackerRuntime {
public:
    // Throws std::system_error when a thread cannot be started; threads already started are
    // stopped and joined first.
    explicit TrackerRuntime(std::size_t threads);
    // Stops taking tasks and joins every thread; tasks still running are waited for.
    ~TrackerRuntime();

    TrackerRuntime(const TrackerRuntime&) = delete;
    TrackerRuntime& operator=(const TrackerRuntime&) = delete;

    void spawn(std::function<void()> task);

private:
    void work();
    void stop_and_join();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vondrik::tracker
