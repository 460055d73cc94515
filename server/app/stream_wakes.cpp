/*
 * For this object's lifetime, the shared sender gets a wake runner that posts each after-send job
 * to an executor instead of running it at once.
 */
#include "server/app/stream_wakes.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace vondrik {

StreamWakeRouting::StreamWakeRouting(std::shared_ptr<const LiveEventSender> sender,
                                     boost::asio::any_io_executor executor)
    : sender_(std::move(sender)) {
    sender_->set_wake_runner([executor = std::move(executor)](std::function<void()> after_send) {
        boost::asio::post(executor, std::move(after_send));
    });
}

// An empty function clears the runner, and sender_ keeps the sender alive for this call.
StreamWakeRouting::~StreamWakeRouting() { sender_->set_wake_runner({}); }

}  // namespace vondrik
