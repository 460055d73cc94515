#pragma once

// MessagePack ingest bodies for the benchmarks, written by hand so that a benchmark controls every
// byte it sends.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::bench {

// MessagePack of array-form envelopes, enough for the benchmarks.
namespace mp {
inline void be(std::string& out, std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
inline void str(std::string& out, std::string_view s) {
    if (s.size() < 32) {
        out.push_back(static_cast<char>(0xA0 | s.size()));
    } else {
        out.push_back(static_cast<char>(0xD9));
        be(out, s.size(), 1);
    }
    out.append(s);
}
inline void array(std::string& out, std::size_t n) {
    if (n < 16) {
        out.push_back(static_cast<char>(0x90 | n));
    } else {
        out.push_back(static_cast<char>(0xDD));
        be(out, n, 4);
    }
}
inline void map(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>(0x80 | n));
}
inline void i64(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>(0xD3));
    be(out, static_cast<std::uint64_t>(v), 8);
}
inline void f64(std::string& out, double v) {
    out.push_back(static_cast<char>(0xCB));
    be(out, std::bit_cast<std::uint64_t>(v), 8);
}
}  // namespace mp

// A body whose steps (i64 values at `step_offsets`) a client sets before each post.
struct StepBody {
    std::string bytes;
    std::vector<std::size_t> step_offsets;

    void set_steps(std::int64_t first) {
        for (std::size_t k = 0; k < step_offsets.size(); ++k) {
            std::string step;
            mp::be(step, static_cast<std::uint64_t>(first + static_cast<std::int64_t>(k)), 8);
            bytes.replace(step_offsets[k], 8, step);
        }
    }
};

// The head of an envelope of `kind` for `run_id`, up to its payload: step 0 (its offset noted),
// wall time 1.7e9, no context.
inline void envelope_head(StepBody& out, const char* kind, const std::string& run_id) {
    mp::array(out.bytes, 6);
    mp::str(out.bytes, kind);
    mp::str(out.bytes, run_id);
    out.step_offsets.push_back(out.bytes.size() + 1);
    mp::i64(out.bytes, 0);
    mp::f64(out.bytes, 1.7e9);
    mp::str(out.bytes, "");
}

// `envelopes` histogram envelopes of `buckets` small integer limits and counts each (one byte on
// the wire, a JSON value once decoded).
inline StepBody histogram_body(const std::string& run_id, int envelopes, int buckets) {
    StepBody out;
    mp::array(out.bytes, static_cast<std::size_t>(envelopes));
    for (int e = 0; e < envelopes; ++e) {
        envelope_head(out, "histogram", run_id);
        mp::map(out.bytes, 6);
        mp::str(out.bytes, "weights");
        out.bytes.push_back(static_cast<char>(0xC0));
        for (const char* list : {"bucket_limits", "bucket_counts"}) {
            mp::str(out.bytes, list);
            mp::array(out.bytes, static_cast<std::size_t>(buckets));
            for (int b = 0; b < buckets; ++b) out.bytes.push_back(static_cast<char>(b % 128));
        }
        mp::str(out.bytes, "min");
        mp::f64(out.bytes, 0);
        mp::str(out.bytes, "max");
        mp::f64(out.bytes, 127);
        mp::str(out.bytes, "num");
        mp::i64(out.bytes, 1000);
    }
    return out;
}

// A batch of one metric envelope of `names` metrics ("m0", "m1", ...) at `step`: that many series
// of one point each.
inline std::string metric_names_body(const std::string& run_id, std::int64_t step, int names) {
    StepBody out;
    mp::array(out.bytes, 1);
    envelope_head(out, "metric", run_id);
    out.set_steps(step);
    if (names < 16) {
        mp::map(out.bytes, static_cast<std::size_t>(names));
    } else {
        out.bytes.push_back(static_cast<char>(0xDE));
        mp::be(out.bytes, static_cast<std::uint64_t>(names), 2);
    }
    for (int m = 0; m < names; ++m) {
        mp::str(out.bytes, "m" + std::to_string(m));
        mp::f64(out.bytes, 0.5);
    }
    return out.bytes;
}

}  // namespace vondrik::bench
