#pragma once

// Live streams sleep until the ingestion writer publishes events for them. Waking a stream means
// posting to its connection, and with hundreds of streams open that would cost the writer far
// more than storing the batch; routed through here, the writer posts one job per batch and an
// I/O thread wakes the streams and frees the events that fell out of the channel (with the
// frames the streams rendered for them).

#include "core/taps/sse_tap.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace vondrik {

class StreamWakeRouting {
public:
    // The wake-ups and releases of every later send on `sender` run on `executor`.
    StreamWakeRouting(std::shared_ptr<const LiveEventSender> sender, boost::asio::any_io_executor executor);
    // They run on the sending thread again; nothing is posted to the executor after this.
    ~StreamWakeRouting();

    StreamWakeRouting(const StreamWakeRouting&) = delete;
    StreamWakeRouting& operator=(const StreamWakeRouting&) = delete;

private:
    std::shared_ptr<const LiveEventSender> sender_;
};

}  // namespace vondrik
