/*
 * Reads the realtime clock as fractional epoch seconds through one shared conversion.
 */
#include "core/util/clock.hpp"

#include <ctime>

namespace vondrik {
namespace {

double seconds_of(const timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double now_ts() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return seconds_of(ts);
}

std::optional<double> try_now_ts() {
    timespec ts{};
    // A failed read or a negative second count yields nothing, not a stamp.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
    return seconds_of(ts);
}

}  // namespace vondrik
