#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vondrik::tracker {

// What a tracker call reports; the module raises RuntimeError or ValueError with the message.
struct TrackerError {
    enum class Kind { Runtime, Value };
    Kind kind = Kind::Runtime;
    std::string message;

    static TrackerError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
    static TrackerError value(std::string m) { return {Kind::Value, std::move(m)}; }

    bool operator==(const TrackerError&) const = default;
};

template <typename T>
using TrackerResult = std::expected<T, TrackerError>;

inline std::unexpected<TrackerError> tracker_failure(TrackerError e) {
    return std::unexpected<TrackerError>(std::move(e));
}

}  // namespace vondrik::tracker
