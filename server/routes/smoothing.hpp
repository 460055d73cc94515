#pragma once

// Exponential moving average of a series' values, as the batch metric query applies it.

#include "core/downsample/lttb.hpp"

#include <span>

namespace vondrik::routes {

// Replaces each y by s_i = (1 - a) * s_(i-1) + a * y_i with s_0 = y_0, where a is `alpha`
// clamped to [0, 1]. The two products are rounded before they are added (never fused), so every
// build gives the same values. Steps are left alone.
void ema_smooth(std::span<XyPoint> points, double alpha);

}  // namespace vondrik::routes
