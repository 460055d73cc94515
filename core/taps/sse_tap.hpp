#pragma once

// The tap that turns every batch into live metric events for the open event streams.

#include "core/taps/batch_tap.hpp"
#include "core/taps/broadcast.hpp"
#include "core/util/once_text.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vondrik {

// New points of one series of one run, as one live event.
struct SseEventData {
    std::string run_id;
    std::string key;
    std::string context;
    std::vector<std::pair<double, double>> points;  // (step, value)
    // The stream's frame of this event, rendered once for all streams of the run.
    OnceText frame;

    bool operator==(const SseEventData&) const = default;
};

inline constexpr std::size_t kLiveEventCapacity = 2'048;
// Longer series of one envelope are thinned to this many points.
inline constexpr std::size_t kLiveEventMaxPoints = 200;

using LiveEventSender = BroadcastSender<SseEventData>;
using LiveEventReceiver = BroadcastReceiver<SseEventData>;

// The server's live-event channel.
inline LiveEventSender make_live_event_channel() { return LiveEventSender(kLiveEventCapacity); }

class SseTap final : public BatchTap {
public:
    explicit SseTap(LiveEventSender sender) : sender_(std::move(sender)) {}

    // One event per (key, context) of each envelope, in batch order; never merged across
    // envelopes. Always succeeds, also with nobody listening.
    StorageResult<void> on_batch(const ConvertedBatch& batch) override;

private:
    LiveEventSender sender_;
};

}  // namespace vondrik
