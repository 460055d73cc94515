#pragma once

// The server-sent event frames of the live event stream.

#include "core/taps/sse_tap.hpp"

#include <string>
#include <string_view>

namespace vondrik::routes {

// A comment line without text, then the empty line that ends the frame.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// "data: {"context":..,"key":..,"points":[[step,value],..]}\nevent: metric\n\n", steps and
// values as JSON floats (7.0), non-finite numbers as null. The run id is not part of it.
std::string metric_event_frame(const SseEventData& event);

}  // namespace vondrik::routes
