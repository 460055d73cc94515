#pragma once

// What a decoded batch costs in memory: an estimate from its strings, payload entries and JSON
// values, close to what the allocator hands out, so that the ingest queue can bound the decoded
// data it holds and not only the number of batches.

#include "core/ingest/envelope.hpp"

#include <cstddef>

namespace vondrik {

// Bytes of one envelope, its own record included (as an element of a batch).
std::size_t envelope_memory(const Envelope& envelope);

// Bytes of the list holding a batch's envelopes, beyond what envelope_memory counts.
std::size_t batch_list_memory(const EnvelopeBatch& batch);

// Bytes of a whole batch: its envelopes and the list holding them.
std::size_t batch_memory(const EnvelopeBatch& batch);

}  // namespace vondrik
