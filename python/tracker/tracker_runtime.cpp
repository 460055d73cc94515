/*
 * Runs the tracker's tasks on a fixed set of threads that share one task queue, guarded by one
 * mutex and woken by one condition variable. spawn() queues a task and wakes one thread.
 * stop_and_join() sets the stop flag, drops tasks no thread has taken yet, and joins every thread.
 */
#include "python/tracker/tracker_runtime.hpp"

#include <csignal>
#include <pthread.h>

namespace vondrik::tracker {
namespace {

// Worker threads block every signal so that Ctrl+C keeps reaching the interpreter's thread.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        // Keeps the caller's own mask so that the destructor puts it back, leaving the calling
        // thread's signals as they were.
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

}  // namespace

TrackerRuntime::TrackerRuntime(std::size_t threads) {
    const SignalsBlocked blocked;  // inherited by the threads started here
    try {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Joins the threads already started before rethrowing, since destroying a joinable
        // std::thread calls std::terminate.
        stop_and_join();
        throw;
    }
}

TrackerRuntime::~TrackerRuntime() { stop_and_join(); }

void TrackerRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TrackerRuntime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Wakes when stopping or when there is work; after stop_and_join has cleared the
            // queue, this is the only way out of the loop.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The task runs without the lock, so spawn() and the other thread can go on meanwhile.
        task();
    }
}

void TrackerRuntime::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();  // never started: nothing waits for them
    }
    wake_.notify_all();
    // Waits for any task a thread is still running; only tasks that never started were dropped.
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace vondrik::tracker
