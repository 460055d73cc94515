/*
 * Reduces a series to at most threshold points by largest-triangle-three-buckets. The first and
 * last points are kept. Each of the threshold - 2 buckets between them adds the point that forms
 * the largest triangle with the point chosen before it and the average of the next bucket.
 */
#include "core/downsample/lttb.hpp"

#include <algorithm>
#include <cmath>

namespace vondrik {

std::expected<std::vector<XyPoint>, std::string> lttb(std::span<const XyPoint> points,
                                                      std::size_t threshold) {
    if (threshold < 2) return std::unexpected(std::string(kLttbThresholdError));
    const std::size_t n = points.size();
    // An empty input with a threshold of 2 or more returns here, so points[0] is never read on an
    // empty span.
    if (threshold >= n) return std::vector<XyPoint>(points.begin(), points.end());

    std::vector<XyPoint> out;
    out.reserve(threshold);
    out.push_back(points[0]);
    if (threshold == 2) {
        out.push_back(points[n - 1]);
        return out;
    }

    // The bucket width is always above 1 here, since threshold < n. Example: n = 10, threshold = 4
    // gives every = 8 / 2 = 4. At e = 0, candidates are 1..4 and the average is over 5..8. At e =
    // 1, candidates are 5..8 and the average is over 9..9.
    const double every = static_cast<double>(n - 2) / static_cast<double>(threshold - 2);
    XyPoint a = points[0];
    for (std::size_t e = 0; e + 2 < threshold; ++e) {
        // Clamping keeps the average range inside the points and never empty, so avg_len below is
        // never zero.
        const auto avg_start = std::min(
            static_cast<std::size_t>(std::ceil(static_cast<double>(e + 1) * every)) + 1, n - 1);
        const auto avg_end = std::min(
            static_cast<std::size_t>(std::ceil(static_cast<double>(e + 2) * every)) + 1, n);

        double avg_x = 0.0;
        double avg_y = 0.0;
        for (std::size_t j = avg_start; j < avg_end; ++j) {
            avg_x += points[j].first;
            avg_y += points[j].second;
        }
        const auto avg_len = static_cast<double>(avg_end - avg_start);
        avg_x /= avg_len;
        avg_y /= avg_len;

        const auto start = static_cast<std::size_t>(std::floor(static_cast<double>(e) * every)) + 1;
        std::size_t chosen = start;
        // Areas are never negative, so the first non-NaN area beats this; NaN never does.
        double max_area = -1.0;
        for (std::size_t j = start; j < avg_start; ++j) {
            const double area = std::fabs((avg_y - a.second) * (points[j].first - a.first) -
                                          (avg_x - a.first) * (points[j].second - a.second)) *
                                0.5;
            // With a strict comparison, equal areas keep the earliest candidate.
            if (area > max_area) {
                max_area = area;
                chosen = j;
            }
        }
        out.push_back(points[chosen]);
        // The chosen point becomes the fixed corner of the next bucket's triangles.
        a = points[chosen];
    }
    out.push_back(points[n - 1]);
    return out;
}

}  // namespace vondrik
