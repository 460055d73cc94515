/*
 * Smooths a series' y values in place by exponential moving average; the first point seeds the
 * average and keeps its value, so zero or one point changes nothing.
 */
#include "server/routes/smoothing.hpp"

namespace vondrik::routes {

void ema_smooth(std::span<XyPoint> points, double alpha) {
    if (points.empty()) return;
    double a = alpha;
    if (a < 0.0) a = 0.0;
    if (a > 1.0) a = 1.0;
    const double keep = 1.0 - a;
    double s = points.front().second;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double carried = keep * s;
        const double added = a * points[i].second;
        s = carried + added;
        points[i].second = s;
    }
}

}  // namespace vondrik::routes
