#pragma once

// Largest-triangle-three-buckets downsampling of (x, y) series.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vondrik {

using XyPoint = std::pair<double, double>;

// The text of the refusal of a threshold below 2.
inline constexpr const char* kLttbThresholdError = "threshold must be >= 2";

// At most `threshold` points of `points` (taken in the given order), keeping the first and the
// last. Bucket bounds of the candidate and average ranges round up, the candidate start rounds
// down, so one point can be chosen by two buckets. A threshold below 2 is refused.
std::expected<std::vector<XyPoint>, std::string> lttb(std::span<const XyPoint> points,
                                                      std::size_t threshold);

}  // namespace vondrik
