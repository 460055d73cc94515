#pragma once

#include <optional>

namespace vondrik {

inline constexpr double kSecondsPerDay = 86'400.0;

// Seconds since the Unix epoch: whole seconds plus nanoseconds / 1e9, computed in that order
// so every component agrees on the same float for the same instant.
double now_ts();

// The same reading, or nothing when the clock cannot be read or reads earlier than the epoch:
// for callers that must not stamp a record with a time from before 1970.
std::optional<double> try_now_ts();

}  // namespace vondrik
