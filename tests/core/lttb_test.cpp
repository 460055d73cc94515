#include "core/downsample/lttb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vondrik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<XyPoint> line(std::size_t n) {
    std::vector<XyPoint> points;
    for (std::size_t i = 0; i < n; ++i) points.emplace_back(static_cast<double>(i), static_cast<double>(i) * 2.0);
    return points;
}

// Equality that treats NaN as equal to NaN, so selections of NaN points can be compared.
bool same_points(const std::vector<XyPoint>& a, const std::vector<XyPoint>& b) {
    if (a.size() != b.size()) return false;
    const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i].first, b[i].first) || !same(a[i].second, b[i].second)) return false;
    }
    return true;
}

TEST(Lttb, SelectedPoints) {
    struct Case {
        std::string name;
        std::vector<XyPoint> points;
        std::size_t threshold;
        std::vector<XyPoint> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 5, {}},
        {"threshold two keeps the ends", line(10), 2, {{0, 0}, {9, 18}}},
        {"threshold equal to size", line(200), 200, line(200)},
        {"threshold above size", line(3), 500, line(3)},
        {"peak", {{0, 0}, {1, 5}, {2, 1}, {3, 2}, {4, 0}}, 3, {{0, 0}, {1, 5}, {4, 0}}},
        // every = 1.5: bucket 0 averages [3, 4) and picks from [1, 3); bucket 1 picks from
        // [2, 4). Rounding the bounds down would leave bucket 0 only (1,0) to pick.
        {"point chosen twice", {{0, 0}, {1, 0}, {2, 10}, {3, 5}, {4, 0}}, 4,
         {{0, 0}, {2, 10}, {2, 10}, {4, 0}}},
        // every = 4: buckets start at 1 and 5 (rounded down), averages at 5 and 9 (rounded up).
        {"collinear takes the first candidate", line(10), 4, {{0, 0}, {1, 2}, {5, 10}, {9, 18}}},
        {"ties keep the first", {{0, 0}, {1, 1}, {2, -1}, {3, 0}}, 3, {{0, 0}, {1, 1}, {3, 0}}},
        {"later strictly larger wins", {{0, 0}, {1, 1}, {2, -2}, {3, 0}}, 3, {{0, 0}, {2, -2}, {3, 0}}},
        {"NaN area never wins", {{0, 0}, {1, kNaN}, {2, 3}, {3, 0}}, 3, {{0, 0}, {2, 3}, {3, 0}}},
        {"all areas NaN take the first", {{0, 0}, {1, 1}, {2, 3}, {3, kNaN}}, 3,
         {{0, 0}, {1, 1}, {3, kNaN}}},
    };
    for (const Case& c : cases) {
        const auto result = lttb(c.points, c.threshold);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_TRUE(same_points(*result, c.expected)) << c.name;
    }
}

TEST(Lttb, BucketBoundsRoundUp) {
    // n = 7, t = 4: every = 2.5. Bucket 0 averages [4, 6) and picks from [1, 4), so the spike
    // at index 3 is a candidate; rounding those bounds down would average [3, 6) and pick
    // from [1, 3) only. Bucket 1 starts at floor(2.5) + 1 = 3.
    const std::vector<XyPoint> points = {{0, 0}, {1, 0}, {2, 0}, {3, 9}, {4, 0}, {5, 0}, {6, 0}};
    const auto result = lttb(points, 4);
    ASSERT_TRUE(result.has_value());
    const std::vector<XyPoint> expected = {{0, 0}, {3, 9}, {4, 0}, {6, 0}};
    EXPECT_EQ(*result, expected);
}

TEST(Lttb, ThresholdBelowTwoIsRefused) {
    for (std::size_t n : {0u, 1u, 2u, 5u}) {
        for (std::size_t t : {0u, 1u}) {
            const auto points = line(n);
            const auto result = lttb(points, t);
            ASSERT_FALSE(result.has_value()) << n << " points, threshold " << t;
            EXPECT_EQ(result.error(), "threshold must be >= 2");
        }
    }
}

TEST(Lttb, RandomSeriesKeepShapeInvariants) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<XyPoint> points;
    for (int i = 0; i < 10'000; ++i) points.emplace_back(i, noise(rng));
    for (std::size_t t : {3u, 7u, 100u, 999u, 9'999u}) {
        const auto result = lttb(points, t);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), t);
        EXPECT_EQ(result->front(), points.front());
        EXPECT_EQ(result->back(), points.back());
        // Every kept point is one of the input's, in input order.
        for (std::size_t i = 0; i < result->size(); ++i) {
            const double x = (*result)[i].first;
            ASSERT_EQ(points[static_cast<std::size_t>(x)], (*result)[i]);
            if (i > 0) {
                EXPECT_LE((*result)[i - 1].first, x);
            }
        }
    }
}

}  // namespace
}  // namespace vondrik
