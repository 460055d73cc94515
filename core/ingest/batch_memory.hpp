#pragma once

// What a decoded batch costs in memory: an estimate from its strings, payload entries and JSON
// values, close to what the allocator hands out, so that the ingest queue can bound the decoded
// data it holds and not only the number of batches. The decoder adds the same pieces up as it
// builds the batch; batch_memory() walks a batch built any other way.

#include "core/ingest/envelope.hpp"

#include <cstddef>
#include <string>

namespace vondrik {

// The heap block of a text, if it is too long to live inside its std::string.
std::size_t text_memory(const std::string& text);
// One entry of a payload or of a JSON object, beyond its key's text and its value's own blocks.
std::size_t payload_entry_memory();
std::size_t json_member_memory();
// The blocks a JSON value owns itself: a string's, an array's element list, an object's map and
// its entries with their keys; not those of the elements and members.
std::size_t json_own_memory(const JsonValue& value);

// Bytes of one envelope, its own record included (as an element of a batch).
std::size_t envelope_memory(const Envelope& envelope);

// Bytes of the list holding a batch's envelopes, beyond what envelope_memory counts.
std::size_t batch_list_memory(const EnvelopeBatch& batch);

// Bytes of a whole batch: its envelopes and the list holding them.
std::size_t batch_memory(const EnvelopeBatch& batch);

// The same pieces from their sizes alone, for counting a batch before it is built: a text of
// this capacity, a JSON array's own blocks with room for `capacity` elements, a JSON object's
// own block without its members, and the list of a batch of `size` envelopes with room for
// `capacity`.
std::size_t text_memory(std::size_t capacity);
std::size_t json_array_memory(std::size_t capacity);
std::size_t json_object_memory();
std::size_t batch_list_memory(std::size_t capacity, std::size_t size);

}  // namespace vondrik
