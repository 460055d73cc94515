#include "core/ingest/batch_memory.hpp"
#include "core/ingest/writer.hpp"
#include "core/taps/sse_tap.hpp"
#include "core/taps/summary_tap.hpp"
#include "tests/support/memory_storage.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

namespace {

using namespace vondrik;

// A training loop's batch: `envelopes` steps of 10 metrics over 4 runs.
EnvelopeBatch make_batch(std::int64_t envelopes, std::int64_t first_step) {
    EnvelopeBatch batch;
    batch.reserve(static_cast<std::size_t>(envelopes));
    for (std::int64_t i = 0; i < envelopes; ++i) {
        EnvelopePayload payload;
        const double x = static_cast<double>(first_step + i);
        for (int m = 0; m < 10; ++m) payload.emplace(fmt::format("train/metric_{}", m), 1.0 / (1.0 + x + m));
        batch.push_back(Envelope{"metric", fmt::format("run_{}", i % 4), first_step + i, 1.7e9 + x, "", std::move(payload)});
    }
    return batch;
}

enum class Taps { None, Server };

TapList make_taps(Taps kind, const StorageHandle& storage, const LiveEventSender& events) {
    TapList taps;
    if (kind == Taps::Server) {
        taps.push_back(std::make_unique<SummaryTap>(storage));
        taps.push_back(std::make_unique<SseTap>(events));
    }
    return taps;
}

// Metric rows per second through IngestionWriter::process into the in-memory double, which is
// replaced every iteration (outside the timing) so that memory stays flat.
void run(benchmark::State& state, Taps kind) {
    const std::int64_t envelopes = state.range(0);
    const EnvelopeBatch batch = make_batch(envelopes, 0);
    LiveEventSender events = make_live_event_channel();
    auto subscriber = events.subscribe();  // someone watching, so events are built and sent
    std::int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = std::make_shared<testing::MemoryStorage>();
        IngestionWriter writer(storage, make_taps(kind, storage, events));
        state.ResumeTiming();
        writer.process(batch);
        rows += static_cast<std::int64_t>(writer.total());
        state.PauseTiming();
        storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(rows);
    state.counters["rows/batch"] = static_cast<double>(envelopes * 10);
}

void BM_WriterNoTaps(benchmark::State& state) { run(state, Taps::None); }
void BM_WriterServerTaps(benchmark::State& state) { run(state, Taps::Server); }
BENCHMARK(BM_WriterNoTaps)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterServerTaps)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// What the live-event tap costs the writer per batch once a stream is open: 1,000 envelopes of
// one metric each (the shape a training loop logging every step sends), one event apiece.
void BM_LiveEventTap(benchmark::State& state) {
    EnvelopeBatch batch;
    for (std::int64_t i = 0; i < 1'000; ++i) {
        EnvelopePayload payload;
        payload.emplace("train/loss", 1.0 / (1.0 + static_cast<double>(i)));
        batch.push_back(Envelope{"metric", "run_0", i, 1.7e9 + static_cast<double>(i), "", std::move(payload)});
    }
    const ConvertedBatch converted(batch);
    LiveEventSender events = make_live_event_channel();
    auto subscriber = events.subscribe();
    SseTap tap(events);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tap.on_batch(converted));
        state.PauseTiming();
        (void)subscriber.try_recv_all();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_LiveEventTap)->Unit(benchmark::kMicrosecond);

// The whole road from a producer thread through the queue to the writer with the server's taps:
// 64 batches of 100 envelopes per iteration.
void BM_WriterThroughQueue(benchmark::State& state) {
    std::vector<EnvelopeBatch> batches;
    for (int b = 0; b < 64; ++b) batches.push_back(make_batch(100, b * 100));
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(batch_memory(batch));
    LiveEventSender events = make_live_event_channel();
    std::int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = std::make_shared<testing::MemoryStorage>();
        auto queue = std::make_shared<IngestQueue>();
        auto copies = batches;
        state.ResumeTiming();
        std::thread writer([queue, storage, taps = make_taps(Taps::Server, storage, events)]() mutable {
            run_ingestion_writer_with_taps(queue, storage, std::move(taps));
        });
        for (std::size_t i = 0; i < copies.size(); ++i) queue->send(std::move(copies[i]), sizes[i]);
        queue->close();
        writer.join();
        state.PauseTiming();
        rows += static_cast<std::int64_t>(storage->metrics().size());
        storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_WriterThroughQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
