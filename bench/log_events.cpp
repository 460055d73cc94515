/*
 * Measures the cost of a core log call with no global logger and with a logger whose filter drops
 * the event. Also measures formatting one event into a line, with and without colour. Benchmarks
 * that install a logger reset the global to nullptr afterwards.
 */
#include "core/log/format.hpp"
#include "core/log/logger.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using namespace vondrik;

// What a core log call costs in the Python module, where no logger is ever installed.
void BM_CallWithoutLogger(benchmark::State& state) {
    log::replace_global_for_testing(nullptr);
    const std::string run_id = "run_1f2e3d";
    for (auto _ : state) {
        log::info("vondrik_core::ingest", "batch written", {{"run_id", run_id}, {"count", std::size_t{128}}});
    }
}
BENCHMARK(BM_CallWithoutLogger);

// An event below the installed filter's level.
void BM_CallFilteredOut(benchmark::State& state) {
    log::Logger logger(log::LoggerOptions{.filter = log::LevelFilter()});
    log::replace_global_for_testing(&logger);
    const std::string run_id = "run_1f2e3d";
    for (auto _ : state) {
        log::debug("vondrik_core::ingest", "batch written", {{"run_id", run_id}, {"count", std::size_t{128}}});
    }
    // The logger is a local of this function, so resetting keeps the global from pointing at it
    // once it is destroyed.
    log::replace_global_for_testing(nullptr);
}
BENCHMARK(BM_CallFilteredOut);

void BM_FormatLine(benchmark::State& state) {
    const std::string ctx = "list_runs";
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        const log::Event ev{now, log::Level::Error, "vondrik_server::error", "internal error",
                            {{"error", log::display("database error: disk I/O error")}, {"context", ctx}}};
        // Arg(0) formats without colour and Arg(1) with it. The event is built inside the loop, so
        // its construction is timed too.
        benchmark::DoNotOptimize(log::format_line(ev, {.colour = state.range(0) != 0, .show_target = true}));
    }
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

}  // namespace
