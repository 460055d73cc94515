// Decoding throughput of realistic ingest batches: 1,000 envelopes of 10 metrics each, as a
// training client sends them, in both envelope forms.

#include "core/ingest/convert.hpp"
#include "core/ingest/envelope_decoder.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <bit>
#include <cstdint>
#include <string>

namespace {

// With glibc's adaptive thresholds, freeing a whole batch at the top of an otherwise idle heap
// hands the memory back to the system each time, and the numbers swing by a factor of five
// with page faults. Fixed thresholds keep the measurement on the decoder itself.
const bool kSteadyHeap = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
}();

// Just enough MessagePack writing to build the inputs.
struct Writer {
    std::string out;

    void be(std::uint64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
    void str(std::string_view s) {
        if (s.size() < 32) {
            out.push_back(static_cast<char>(0xA0 | s.size()));
        } else {
            out.push_back(static_cast<char>(0xD9));
            be(s.size(), 1);
        }
        out += s;
    }
    void arr(std::size_t n) {
        out.push_back(static_cast<char>(0xDC));
        be(n, 2);
    }
    void map(std::size_t n) { out.push_back(static_cast<char>(0x80 | n)); }
    void uint(std::uint64_t v) {
        if (v < 128) {
            out.push_back(static_cast<char>(v));
        } else {
            out.push_back(static_cast<char>(0xCF));
            be(v, 8);
        }
    }
    void f64(double v) {
        out.push_back(static_cast<char>(0xCB));
        be(std::bit_cast<std::uint64_t>(v), 8);
    }
};

constexpr int kEnvelopes = 1000;
constexpr int kMetrics = 10;

std::string make_batch(bool map_form) {
    static const char* names[kMetrics] = {"train/loss", "train/acc",      "eval/loss", "eval/acc",  "lr",
                                          "grad_norm",  "train/tokens_s", "eval/top1/acc", "epoch", "gpu/mem"};
    Writer w;
    w.arr(kEnvelopes);
    for (int e = 0; e < kEnvelopes; ++e) {
        if (map_form) {
            w.map(6);
            w.str("kind");
        } else {
            w.out.push_back(static_cast<char>(0x96));
        }
        w.str("metric");
        if (map_form) w.str("run_id");
        w.str("run_3f9a2c41d7e0b865");
        if (map_form) w.str("step");
        w.uint(static_cast<std::uint64_t>(e) * 10);
        if (map_form) w.str("wall_time");
        w.f64(1765000000.0 + e * 0.25);
        if (map_form) w.str("context");
        w.str("");
        if (map_form) w.str("payload");
        w.map(kMetrics);
        for (int m = 0; m < kMetrics; ++m) {
            w.str(names[m]);
            w.f64(0.001 * e + m);
        }
    }
    return w.out;
}

void report(benchmark::State& state, std::size_t bytes) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["envelopes/s"] = benchmark::Counter(iterations * kEnvelopes, benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(iterations * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["batch_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeBatch(benchmark::State& state) {
    const std::string bytes = make_batch(state.range(0) != 0);
    vondrik::EnvelopeBatch previous;
    for (auto _ : state) {
        std::size_t memory = 0;
        auto batch = vondrik::decode_envelope_batch(bytes, memory);
        if (!batch) {
            state.SkipWithError(batch.error().message().c_str());
            break;
        }
        previous = std::move(*batch);
        benchmark::DoNotOptimize(previous.data());
    }
    report(state, bytes.size());
}
BENCHMARK(BM_DecodeBatch)->ArgName("map_form")->Arg(0)->Arg(1);

// Decoding plus the conversion the writer performs on every batch.
void BM_DecodeAndConvert(benchmark::State& state) {
    const std::string bytes = make_batch(true);
    vondrik::EnvelopeBatch previous;
    for (auto _ : state) {
        std::size_t memory = 0;
        auto batch = vondrik::decode_envelope_batch(bytes, memory);
        std::size_t rows = 0;
        for (const auto& env : *batch) rows += vondrik::envelope_to_metrics(env).size();
        benchmark::DoNotOptimize(rows);
        previous = std::move(*batch);
    }
    report(state, bytes.size());
}
BENCHMARK(BM_DecodeAndConvert);

}  // namespace
