#pragma once

// Envelopes as a client sends them, for the tests that feed the ingestion path.

#include "core/ingest/envelope.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vondrik::testing {

inline Envelope metric(std::string run_id, std::int64_t step, EnvelopePayload payload,
                                double timestamp = 1.0) {
    return Envelope{"metric", std::move(run_id), step, timestamp, "", std::move(payload)};
}

// A MessagePack string.
inline std::string msgpack_str(std::string_view s) {
    std::string out;
    if (s.size() < 32) {
        out.push_back(static_cast<char>(0xA0 | s.size()));
    } else {
        out += "\xDA";
        out.push_back(static_cast<char>(s.size() >> 8));
        out.push_back(static_cast<char>(s.size() & 0xFF));
    }
    return out + std::string(s);
}

// An ingest body of one array-form envelope: `name` = 5 at `step` of the run.
inline std::string metric_batch(std::string_view run_id, std::uint8_t step, std::string_view name) {
    return std::string("\x91\x96") + msgpack_str("metric") + msgpack_str(run_id) +
           std::string(1, static_cast<char>(step)) + std::string("\xCB\x40\x8F\x40\0\0\0\0\0", 9) + msgpack_str("") +
           "\x81" + msgpack_str(name) + "\x05";
}

}  // namespace vondrik::testing
