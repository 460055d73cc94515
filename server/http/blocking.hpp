#pragma once

// Blocking work (storage calls, file reads and writes) runs on a pool of its own so that no I/O
// thread ever waits on SQLite or the disk:
//
//   auto run = co_await run_blocking(*state.blocking, [&] { return state.storage->get_run(id); });
//
// The coroutine resumes on its own executor (its connection) with the callable's result; an
// exception thrown by the callable is rethrown there.
//
// Capture by reference only ([&] or [&x, &y]). g++ 12 destroys a closure that is a temporary of
// a co_await expression twice, so a lambda holding a std::string or shared_ptr by value there
// corrupts the heap. run_blocking refuses such callables at compile time; the same care applies
// to every lambda written inside a co_await expression.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vondrik::http {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `work` on the pool, then resumes the caller on its executor.
    boost::asio::awaitable<void> run(std::function<void()> work);

    // Waits for queued work to finish and ends the threads.
    void join();

    // Jobs handed to the pool so far: tests count the trips a request makes through it.
    std::uint64_t jobs_posted() const;
    // Jobs run to their end, what they captured gone: once it reaches jobs_posted(), no job holds
    // anything of a caller (an executor of an io_context about to be destroyed).
    std::uint64_t jobs_done() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// `f` is kept by value in the coroutine frame, so a temporary lambda is safe to pass.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
    static_assert(std::is_trivially_destructible_v<F>,
                  "capture by reference: g++ 12 destroys closure temporaries of co_await expressions twice");
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        co_await pool.run([&] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        co_await pool.run([&] {
            try {
                result.emplace(f());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace vondrik::http
