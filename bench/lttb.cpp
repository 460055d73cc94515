/*
 * Times lttb over a synthetic series whose length and target point count come from the benchmark
 * arguments.
 */
#include "core/downsample/lttb.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// LTTB over a 1,000,000-point series down to 1,000 points; reports input points per second.
void BM_Lttb(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threshold = static_cast<std::size_t>(state.range(1));
    std::vector<vondrik::XyPoint> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        // A slow sine with a period of about 6,283 points, plus a small fast sine, gives the
        // series both a trend and fine detail.
        points.emplace_back(x, std::sin(x * 0.001) + 0.1 * std::sin(x * 0.37));
    }
    for (auto _ : state) {
        auto result = vondrik::lttb(points, threshold);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Lttb)->Args({1'000'000, 1'000})->Unit(benchmark::kMillisecond);

}  // namespace
