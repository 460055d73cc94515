#include "server/routes/writer_wait.hpp"

#include "server/routes/deadline_wait.hpp"

#include <utility>

namespace vondrik::routes {

boost::asio::awaitable<IngestQueue::WaitResult> wait_settled_async(std::shared_ptr<IngestQueue> queue, std::uint64_t count,
                                                                   std::chrono::milliseconds stall_limit) {
    using Result = IngestQueue::WaitResult;
    auto id = std::make_shared<std::uint64_t>(0);
    auto start = [queue, id, count, stall_limit](Tell<Result> tell) {
        *id = queue->async_wait_settled(count, stall_limit, std::move(tell));
    };
    // Asks the queue whether the wait stalled, and again when the time it answers is over: on each
    // progress the limit starts anew, so the timer is set again rather than woken.
    auto expire = [queue, id](const Tell<Result>&) -> std::optional<std::chrono::steady_clock::time_point> {
        const auto left = queue->check_stall(*id);  // nothing once ended: settled, or told Stalled just now
        if (!left) return std::nullopt;
        return std::chrono::steady_clock::now() + *left;
    };
    co_return co_await wait_with_deadline<Result>(std::move(start), std::move(expire), std::chrono::steady_clock::now());
}

}  // namespace vondrik::routes
