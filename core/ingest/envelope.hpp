#pragma once

// One logged item on its way from a training script to the ingestion writer.

#include "core/domain/records.hpp"
#include "core/storage/run_checks.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vondrik {

// Logged values by name. Unordered on the wire: a later duplicate name replaces an earlier one.
// Decoded, a value is a number, null, or (a histogram's lists) an array of numbers and nulls:
// the decoder keeps nothing else (see decode_envelope_batch).
using EnvelopePayload = std::map<std::string, JsonValue>;

struct Envelope {
    std::string kind;  // "metric", "histogram"; anything else yields no rows
    std::string run_id;
    std::int64_t step = 0;
    double wall_time = 0.0;
    std::string context;  // carried along; rows take their context from the payload names
    EnvelopePayload payload;
    // The stamp (RunMeta::stamp) of the run that run_id named when the batch was checked against
    // it, so that its rows go into that run or nowhere. Never read from the wire: absent for an
    // id that named no run, and for batches nobody checked (a tracker's), whose rows are stored
    // under their id whatever run it names.
    std::optional<std::int64_t> run_stamp;
    // Who checked the envelope, when run_id named no run then: its rows are stored only while
    // the id names no run, or names one this user may write. Never read from the wire either.
    std::optional<RunWriter> checked_without_run;

    bool operator==(const Envelope&) const = default;
};

// What clients send and the ingest queue carries, in input order.
using EnvelopeBatch = std::vector<Envelope>;

}  // namespace vondrik
