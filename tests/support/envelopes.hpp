#pragma once

// Envelopes as a client sends them, for the tests that feed the ingestion path.

#include "core/ingest/envelope.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace vondrik::testing {

inline Envelope metric(std::string run_id, std::int64_t step, EnvelopePayload payload,
                                double timestamp = 1.0) {
    return Envelope{"metric", std::move(run_id), step, timestamp, "", std::move(payload)};
}

}  // namespace vondrik::testing
